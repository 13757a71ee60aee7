import numpy as np
import statsmodels.api as sm
import statsmodels.formula.api as smf
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

frame = load_breast_cancer(as_frame=True).frame[["mean radius", "mean texture", "target"]]
frame.columns = ["radius", "texture", "target"]
train, test = train_test_split(frame, test_size=0.3, random_state=2)
y_test = test["target"]
logit = sm.Logit(train["target"], sm.add_constant(train[["radius", "texture"]])).fit(disp=0)
probabilities = logit.predict(sm.add_constant(test[["radius", "texture"]]))
print("logit accuracy:", np.mean((probabilities > 0.5) == y_test))
formula = smf.logit("target ~ radius", data=train).fit(disp=0)
formula_probabilities = formula.predict(test[["radius", "texture"]])
print("formula accuracy:", np.mean((formula_probabilities > 0.5) == y_test))
