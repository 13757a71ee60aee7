total = sum(range(10))
words = ["a", "b"]
