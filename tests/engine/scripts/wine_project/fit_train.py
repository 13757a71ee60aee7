from sklearn.datasets import load_wine
from fit_helpers import fit_scaled

wine = load_wine(as_frame=True).frame
model = fit_scaled(wine, ["alcohol", "proline"])
