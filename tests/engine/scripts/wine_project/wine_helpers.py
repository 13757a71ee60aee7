from sklearn.model_selection import train_test_split


def load_columns(frame, columns):
    chosen = frame[columns]
    return chosen.dropna()


def split(frame):
    X = load_columns(frame, ["alcohol", "proline", "hue"])
    y = frame["target"]
    return train_test_split(X[["alcohol", "proline"]], y, random_state=0)
