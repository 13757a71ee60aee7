"""Regenerate tests/core/data/sentence_embeddings.npz: real sentence embeddings of two topics.

The drift tests need vectors a real sentence model gives to real text, where the per-dimension
overlaps sit near one whatever the topic; random vectors do not show that. The file holds three
sets: two samples of one population of cooking sentences (a resample: no drift) and one of finance
sentences (a topic change), each embedded by a small public model and kept as float16.

    pip install sentence-transformers   # for this script only, not a dependency of the project
    python tools/make_sentence_embeddings.py

The sentences are composed from the word lists below with a fixed seed, so the same file comes back
from the same model.
"""

from __future__ import annotations

import argparse
import itertools
import random
from pathlib import Path

import numpy as np

MODEL = "sentence-transformers/all-MiniLM-L6-v2"
OUTPUT = Path(__file__).resolve().parent.parent / "tests" / "core" / "data" / "sentence_embeddings.npz"
SEED = 94
PER_SET = 200

COOKING = {
    "verb": ["Simmer", "Roast", "Chop", "Whisk", "Saute", "Bake", "Grill", "Marinate", "Season", "Stir",
             "Braise", "Poach", "Toast", "Knead", "Fold", "Blanch", "Caramelise", "Steam", "Fry", "Glaze"],
    "food": ["the onions", "the garlic", "the chicken thighs", "the salmon fillet", "the potatoes",
             "the bread dough", "the tomatoes", "the mushrooms", "the carrots", "the rice", "the lentils",
             "the pork shoulder", "the eggs", "the butter and sugar", "the spinach", "the beef stock",
             "the lemon zest", "the pastry", "the chickpeas", "the aubergine"],
    "how": ["with olive oil", "in a heavy pan", "over a low flame", "with a pinch of salt", "in the oven",
            "with fresh thyme", "until golden brown", "with a wooden spoon", "in a cast iron skillet",
            "with smoked paprika", "until soft and fragrant", "with a splash of wine", "in small batches",
            "with cracked black pepper", "until the sauce thickens", "on a baking tray"],
    "when": ["for ten minutes", "before serving", "while the water boils", "for about an hour",
             "until tender", "just before dinner", "for twenty minutes", "the night before",
             "while the sauce reduces", "as the guests arrive", "for a few minutes", "overnight in the fridge"],
}

FINANCE = {
    "subject": ["The central bank", "The pension fund", "Our portfolio manager", "The bond market",
                "The treasury desk", "Equity analysts", "The hedge fund", "The mortgage lender",
                "Retail investors", "The insurance company", "The credit union", "The stock exchange",
                "The auditors", "The startup's investors", "The commercial bank", "The asset manager"],
    "verb": ["raised", "cut", "reported", "hedged", "rebalanced", "forecast", "reviewed", "sold",
             "bought", "priced", "downgraded", "issued", "refinanced", "disclosed", "audited", "valued"],
    "object": ["interest rates", "its quarterly earnings", "the currency exposure", "government bonds",
               "the dividend payout", "the loan portfolio", "corporate debt", "the share buyback",
               "the credit rating", "index futures", "the balance sheet", "inflation expectations",
               "the capital reserves", "the bond yields", "the equity stake", "the cash flow statement"],
    "context": ["after the inflation report", "ahead of the earnings call", "amid market volatility",
                "for the fiscal year", "despite weaker demand", "before the rate decision",
                "as stock prices fell", "to meet capital requirements", "during the trading session",
                "following the merger", "in the first quarter", "after the audit"],
}


def compose(parts: dict[str, list[str]], count: int, rng: random.Random) -> list[str]:
    """`count` distinct sentences, one word group from each list in order, drawn without repeats."""
    every = [" ".join(words) + "." for words in itertools.product(*parts.values())]
    return rng.sample(every, count)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=OUTPUT)
    parser.add_argument("--per-set", type=int, default=PER_SET)
    arguments = parser.parse_args()

    from sentence_transformers import SentenceTransformer

    rng = random.Random(SEED)
    cooking = compose(COOKING, 2 * arguments.per_set, rng)
    finance = compose(FINANCE, arguments.per_set, rng)
    model = SentenceTransformer(MODEL, device="cpu")

    def embed(sentences: list[str]) -> np.ndarray:
        return model.encode(sentences, normalize_embeddings=True, convert_to_numpy=True).astype(np.float16)

    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(
        arguments.output,
        cooking_a=embed(cooking[:arguments.per_set]),
        cooking_b=embed(cooking[arguments.per_set:]),
        finance=embed(finance),
        model=np.array(MODEL),
    )
    print(f"{arguments.output}: 3 sets of {arguments.per_set} vectors from {MODEL}")


if __name__ == "__main__":
    main()
