"""Segment trees: decision trees over datasets or frames that find the segments where a score is worst."""
