import argparse

from sklearn.datasets import load_wine
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier


def main():
    parser = argparse.ArgumentParser(description="Train a tree on the wine data")
    parser.add_argument("--depth", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    wine = load_wine(as_frame=True).frame[["alcohol", "flavanoids", "color_intensity", "target"]]
    train, test = train_test_split(wine, test_size=0.3, random_state=args.seed)
    features = ["alcohol", "flavanoids", "color_intensity"]
    tree = DecisionTreeClassifier(max_depth=args.depth, random_state=args.seed)
    tree.fit(train[features], train["target"])
    print("accuracy:", tree.score(test[features], test["target"]))


if __name__ == "__main__":
    main()
