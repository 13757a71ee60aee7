from sklearn.datasets import load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

iris = load_iris(as_frame=True)
flowers = iris.frame.copy()
flowers["species"] = [iris.target_names[t] for t in flowers["target"]]
flowers = flowers.drop(columns=["target"])
encoder = LabelEncoder()
y = encoder.fit_transform(flowers["species"])
X = flowers[["sepal length (cm)", "sepal width (cm)", "petal width (cm)"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=3)
forest = RandomForestClassifier(n_estimators=20, random_state=0)
forest.fit(X_train, y_train)
print("accuracy:", forest.score(X_test, y_test))
print(encoder.inverse_transform(forest.predict(X_test[:3])))
