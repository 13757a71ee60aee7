from sklearn.datasets import load_wine
from wine_helpers import load_columns

wine = load_wine(as_frame=True).frame
chosen = load_columns(wine, ["alcohol", "colour"])
