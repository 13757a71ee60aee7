import os
print(f'script group {os.getpgid(0)}', flush=True)
print(f'started {os.getpid()}', flush=True)
import time
from pathlib import Path
release = Path(__file__).with_name('release')
while not release.exists():
    time.sleep(0.05)
import pandas as pd
frame = pd.DataFrame({'a': [1, 2]})
