"""Stands in for the user's browser: loads the login page and posts the signed-in user.

The daemon opens it through the platform's browser setting (BROWSER). It posts the user in
OVIX_TEST_SIGNED_IN with the state the page carries, as the real page does after sign-in,
and notes each address it was asked to open in OVIX_TEST_BROWSER_LOG.
"""

import json
import os
import re
import sys
import urllib.request

url = sys.argv[1]
with open(os.environ["OVIX_TEST_BROWSER_LOG"], "a") as log:
    log.write(url + "\n")
page = urllib.request.urlopen(url, timeout=120).read()
config = json.loads(re.search(rb'id="login-config">(.*?)</script>', page).group(1))
record = dict(json.loads(os.environ["OVIX_TEST_SIGNED_IN"]), state=config["state"])
request = urllib.request.Request(url + "auth", data=json.dumps(record).encode(), method="POST",
                                 headers={"Content-Type": "application/json",
                                          "Origin": url.rstrip("/")})
urllib.request.urlopen(request, timeout=120).read()
