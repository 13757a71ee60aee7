from sklearn.linear_model import LogisticRegression


def fit_scaled(frame, columns):
    model = LogisticRegression(max_iter=5000)
    model.fit(frame[columns] / frame[columns].max(), frame["target"])
    return model
