"""A small image dataset from creation to reading its past.

Creates a dataset of images with labels and embeddings, appends rows as a dict
of columns and as a list of row dicts, commits, reopens it and reads the rows
back, opens the first version through the history, and queries it.
"""
import shutil
import tempfile

import numpy as np

import _morvenic


def make_rows(rng, count, first_label):
    images = [rng.integers(0, 256, (32, 32, 3), dtype=np.uint8) for _ in range(count)]
    labels = [f"{first_label}-{i}" for i in range(count)]
    embeddings = [rng.random(16, dtype=np.float32) for _ in range(count)]
    return images, labels, embeddings


def main():
    root = tempfile.mkdtemp(prefix="morvenic-quickstart-")
    path = f"{root}/images"
    try:
        rng = np.random.default_rng(7)
        ds = _morvenic.create(path, schema={"image": list[list[list[np.uint8]]], "label": str})
        ds.add_column("embedding", list[np.float32])

        images, labels, embeddings = make_rows(rng, 8, "cat")
        ds.append({"image": images, "label": labels, "embedding": embeddings})
        ds.commit("eight cats")
        first_version = ds.version

        more_images, more_labels, more_embeddings = make_rows(rng, 4, "dog")
        ds.append([{"image": i, "label": l, "embedding": e}
                   for i, l, e in zip(more_images, more_labels, more_embeddings)])
        print(f"before commit: {ds} at {ds.version}")
        ds.commit("four dogs")
        del ds

        reopened = _morvenic.open(path)
        print(f"reopened:      {reopened} at {reopened.version}")
        assert np.array_equal(reopened[0]["image"], images[0])
        assert reopened["label"][8:12] == more_labels
        assert np.allclose(reopened[11]["embedding"], more_embeddings[-1])

        print("history:")
        for version in reopened.history:
            print(f"  {version}")
        past = [v for v in reopened.history if v.id == first_version][0].open()
        print(f"first version: {len(past)} rows, labels {past['label'][0:3]} ...")

        # Queries: over the dataset itself, and over the dataset named in FROM.
        dogs = reopened.query("SELECT label WHERE label LIKE 'dog%' ORDER BY label DESC LIMIT 2")
        print(f"query:         {dogs['label'][0:len(dogs)]}")
        cat_query = f"SELECT * FROM \"{path}\" WHERE label = 'cat-3'"
        cats = _morvenic.sqx.query(cat_query)
        assert cats["label"][0:1] == ["cat-3"]
        print(f"sqx.query:     {len(cats)} row, plan:")
        print(_morvenic.sqx.explain_query(cat_query))
        print(_morvenic._system_report())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
