value = 1


def helper(frame):
    return frame
