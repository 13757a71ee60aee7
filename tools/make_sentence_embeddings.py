"""Regenerate the real sentence embeddings of the drift tests in tests/core/data.

The drift tests need vectors a real sentence model gives to real text, where the per-dimension
overlaps sit near one whatever the topic; random vectors do not show that. Two files, float16:

- sentence_embeddings.npz: two samples of one population of cooking sentences (a resample: no
  drift) and one of finance sentences (a topic change), from all-MiniLM-L6-v2 (384 dimensions,
  unit length);
- sentence_topics.npz: two samples of sport sentences, one of travel and one of medicine, from
  each of two further models: all-mpnet-base-v2 (768 dimensions, unit length) and
  paraphrase-multilingual-MiniLM-L12-v2 (384 dimensions, not normalised: norms near 5), keys
  "<model key>/<set>". Sport against travel is the near pair that fixed bounds missed.

    pip install sentence-transformers   # for this script only, not a dependency of the project
    python tools/make_sentence_embeddings.py

The sentences are composed from the word lists below with a fixed seed, so the same files come back
from the same models. The topic models' vectors are kept as each gives them (no normalisation of our own).
"""

from __future__ import annotations

import argparse
import itertools
import random
from pathlib import Path

import numpy as np

MODEL = "sentence-transformers/all-MiniLM-L6-v2"
DATA = Path(__file__).resolve().parent.parent / "tests" / "core" / "data"
OUTPUT = DATA / "sentence_embeddings.npz"
TOPICS_OUTPUT = DATA / "sentence_topics.npz"
SEED = 94
PER_SET = 200
TOPIC_MODELS = {"mpnet": "sentence-transformers/all-mpnet-base-v2",
                "multilingual": "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"}
PER_TOPIC_SET = 100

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

SPORT = {
    "subject": ["The striker", "Our goalkeeper", "The home team", "The tennis champion", "The marathon runner",
                "The rugby captain", "The young sprinter", "The visiting side", "The basketball coach",
                "The cycling team", "The boxer", "The swimmer", "The referee", "The midfielder",
                "The cricket bowler", "The hockey squad"],
    "verb": ["scored", "defended", "won", "lost", "trained for", "dominated", "equalised in", "qualified for",
             "retired from", "was sent off in", "broke the record in", "celebrated", "missed a penalty in",
             "warmed up for", "prepared for", "conceded twice in"],
    "object": ["the cup final", "the league match", "the semi-final", "the derby", "the championship game",
               "the relay race", "the second half", "the opening round", "the away fixture", "the title race",
               "the qualifying heat", "the play-off", "the friendly", "the grand slam", "the knockout stage",
               "the season opener"],
    "context": ["in front of a packed stadium", "after extra time", "despite a knee injury",
                "in the pouring rain", "with a late goal", "before the transfer window", "on home turf",
                "after a tense penalty shootout", "under the floodlights", "with the fans chanting",
                "in the final minute", "after a red card"],
}

TRAVEL = {
    "subject": ["Our tour group", "The backpackers", "My family", "The cruise passengers", "The honeymooners",
                "The hikers", "A few tourists", "The exchange students", "Our travel agent", "The couple",
                "The solo traveller", "The school trip", "The pilgrims", "The photographers",
                "The retired teachers", "The road trippers"],
    "verb": ["visited", "booked", "explored", "flew to", "toured", "photographed", "stayed near",
             "wandered around", "took a ferry to", "hiked through", "checked into", "sailed past",
             "drove across", "took a train to", "camped beside", "got lost in"],
    "object": ["the old harbour", "a mountain village", "the night market", "the national park",
               "a seaside hotel", "the cathedral square", "the ancient ruins", "a small island",
               "the botanical gardens", "the capital city", "a hostel downtown", "the desert canyon",
               "the lakeside resort", "the museum quarter", "the vineyards", "the coastal road"],
    "context": ["during the summer holidays", "with a rented car", "after a long flight", "on a budget",
                "with our passports ready", "before sunrise", "with a local guide", "during the festival",
                "at the end of the trip", "with heavy backpacks", "on a rainy afternoon", "for the weekend"],
}

MEDICINE = {
    "subject": ["The surgeon", "The nurse", "The cardiologist", "The patient", "The pharmacist",
                "The paediatrician", "The emergency team", "The oncologist", "The clinic", "The radiologist",
                "The general practitioner", "The anaesthetist", "The hospital ward", "The dermatologist",
                "The midwife", "The physiotherapist"],
    "verb": ["prescribed", "examined", "diagnosed", "treated", "monitored", "reviewed", "scheduled",
             "adjusted", "recommended", "ordered", "administered", "discussed", "reported", "checked",
             "documented", "explained"],
    "object": ["the blood pressure", "the antibiotics", "the chest X-ray", "a follow-up scan",
               "the insulin dose", "the fractured wrist", "the skin rash", "the heart rhythm",
               "the vaccination", "the blood test results", "the chemotherapy", "the surgical wound",
               "the allergy", "the painkillers", "the recovery plan", "the fever"],
    "context": ["after the operation", "before discharge", "during the night shift", "at the outpatient clinic",
                "in the intensive care unit", "after the biopsy", "at the morning rounds",
                "during the consultation", "before the anaesthesia", "on the cardiology ward",
                "after the allergic reaction", "at the annual check-up"],
}


def compose(parts: dict[str, list[str]], count: int, rng: random.Random) -> list[str]:
    """`count` distinct sentences, one word group from each list in order, drawn without repeats."""
    every = [" ".join(words) + "." for words in itertools.product(*parts.values())]
    return rng.sample(every, count)


def topic_sets(model_name: str, per_set: int) -> dict[str, np.ndarray]:
    """Two samples of sport sentences, one of travel and one of medicine, embedded as the model gives them."""
    from sentence_transformers import SentenceTransformer

    rng = random.Random(SEED)
    sport = compose(SPORT, 2 * per_set, rng)
    sets = {"sport_a": sport[:per_set], "sport_b": sport[per_set:], "travel": compose(TRAVEL, per_set, rng),
            "medicine": compose(MEDICINE, per_set, rng)}
    model = SentenceTransformer(model_name, device="cpu")
    return {name: model.encode(sentences, convert_to_numpy=True).astype(np.float16)
            for name, sentences in sets.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=OUTPUT)
    parser.add_argument("--per-set", type=int, default=PER_SET)
    parser.add_argument("--topics-output", type=Path, default=TOPICS_OUTPUT)
    parser.add_argument("--per-topic-set", type=int, default=PER_TOPIC_SET)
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

    stored = {}
    for key, model_name in TOPIC_MODELS.items():
        stored.update({f"{key}/{name}": vectors for name, vectors in topic_sets(model_name, arguments.per_topic_set).items()})
        stored[f"{key}/model"] = np.array(model_name)
    np.savez_compressed(arguments.topics_output, **stored)
    print(f"{arguments.topics_output}: 4 sets of {arguments.per_topic_set} vectors from each of {list(TOPIC_MODELS.values())}")


if __name__ == "__main__":
    main()
