import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import KNeighborsClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(17)
cells = pd.DataFrame({"area": rng.normal(30, 6, 400), "texture": rng.normal(18, 4, 400), "smooth": rng.normal(0.1, 0.02, 400)})
cells["malignant"] = (cells["area"] + rng.normal(0, 4, 400) > 31).astype(int)
a_tr, a_te, b_tr, b_te = train_test_split(cells[["area", "texture", "smooth"]], cells["malignant"], random_state=3)
wide = LogisticRegression(max_iter=300).fit(a_tr, b_tr)
narrow = KNeighborsClassifier(5).fit(a_tr[["texture", "smooth"]], b_tr)
print(wide.score(a_te, b_te), narrow.score(a_te[["texture", "smooth"]], b_te))
