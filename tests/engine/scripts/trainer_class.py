import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split


class Trainer:
    def __init__(self, frame, label):
        self.frame = frame
        self.label = label
        self.model = LogisticRegression(max_iter=1000)

    def train(self):
        train_part, test_part = train_test_split(self.frame, random_state=0)
        features = [column for column in self.frame.columns if column != self.label]
        self.model.fit(train_part[features], train_part[self.label])
        return self.model, test_part[features], test_part[self.label]


data = load_breast_cancer(as_frame=True).frame[["mean radius", "mean texture", "worst area", "target"]]
trainer = Trainer(data, "target")
clf, Xte, yte = trainer.train()
accuracy = clf.score(Xte, yte)
print(round(accuracy, 3))
