def fail():
    raise ValueError("from a project file")
