"""ORDER BY BM25_SIMILARITY(...) DESC LIMIT k through a BM25 text index and
ORDER BY <column> LIMIT k through a numeric inverted index, against BM25
computed here with numpy (float32, as the index scores) and against numpy's
own order of the values written."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _morvenic
from index_answers import bm25

ROWS = 10000
TOP = 10
WORDS = [a + b + c for a in "bdgklmnprstvz" for b in "aeiou" for c in "nrsx"]


def run_writer_and_searchers(writer, searcher, queries, errors, on_error=None):
    # Runs `writer()` and one `searcher(query)` per query on threads of
    # their own, collecting what any of them raises in `errors` (and calling
    # `on_error`, if given, so the others can stop). Bounded in time: a hang
    # fails the join.
    def guarded(body, *args):
        try:
            body(*args)
        except BaseException as error:  # noqa: BLE001 - reported by the caller
            errors.append(repr(error))
            if on_error is not None:
                on_error()

    threads = [threading.Thread(target=guarded, args=(writer,))]
    threads += [threading.Thread(target=guarded, args=(searcher, q)) for q in queries]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
        assert not thread.is_alive(), "a thread did not finish"


# The query a child process asks, as source: its top ten ids and scores.
ASK = (
    "def ask(q):\n"
    "    r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
    "    return [[int(i) for i in r['id'][0:len(r)]], [float(s) for s in r['s'][0:len(r)]]]\n")


def run_child(child, timeout=120, context=None):
    """Runs `child` in a new process, where nothing of an index is in memory
    yet; yields the JSON of the last line it prints."""
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))
    assert done.returncode == 0, (context, done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def texts(count, seed, low=3, high=13):
    """Lower-case ASCII words separated by single spaces, so that the index's
    word tokens are the words themselves; word frequencies fall off so that
    the queries below match a few hundred rows each."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, len(WORDS) + 1)
    weights /= weights.sum()
    out = []
    for length in rng.integers(low, high, count):
        out.append(" ".join(np.array(WORDS)[rng.choice(len(WORDS), length, p=weights)]))
    return out


def bm25_dataset(path, documents, message):
    """A new dataset of `documents` under a BM25 text column, their ids
    their places, committed with no index block built yet."""
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(len(documents), dtype=np.int64), "text": documents})
    ds.commit(message)
    return ds


def query_scores(ds, query, where=""):
    result = ds.query(f"SELECT id, BM25_SIMILARITY(text, '{query}') AS s {where} "
                      f"ORDER BY BM25_SIMILARITY(text, '{query}') DESC LIMIT {TOP}")
    return [int(i) for i in result["id"][0:len(result)]], [float(s) for s in result["s"][0:len(result)]]


def assert_top_rows(ids, scores, reference, allowed=None):
    """The rows returned are a best k of the reference, each with its own
    reference score, highest first."""
    candidates = reference if allowed is None else np.where(allowed, reference, np.float32(0))
    best = np.sort(candidates[candidates > 0])[::-1][:TOP]
    assert len(ids) == len(best)
    np.testing.assert_allclose(scores, best, rtol=2e-6)
    np.testing.assert_allclose(scores, reference[ids], rtol=2e-6)
    assert scores == sorted(scores, reverse=True)


QUERIES = ["kan dar", "pix", "lon lon mes", "ter zax vin"]


# How the indexes are built: the default mode builds no block at these
# sizes, so every row is indexed in memory by the searches; Always builds
# blocks, which the searches then read.
BUILDS = {"no block": None, "blocks": _morvenic.IndexingMode.Always}


def build(ds, mode):
    if BUILDS[mode] is not None:
        ds.indexing_mode = BUILDS[mode]
    ds.build_indexes()


@pytest.fixture(scope="module", params=list(BUILDS))
def indexed(tmp_path_factory, request):
    path = str(tmp_path_factory.mktemp("bm25") / "docs")
    documents = texts(ROWS, 7)
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "text": documents})
    ds.commit("documents")
    build(ds, request.param)
    return path, documents


@pytest.mark.parametrize("query", QUERIES)
def test_a_reopened_index_gives_the_best_rows_with_their_bm25_scores(indexed, query):
    path, documents = indexed
    # A new process: nothing of the index is left in memory from the build.
    child = (
        "import json, sys, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"q = {query!r}\n"
        "r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        "print(json.dumps([[int(i) for i in r['id'][0:len(r)]], [float(s) for s in r['s'][0:len(r)]]]))\n")
    ids, scores = run_child(child)
    assert_top_rows(ids, scores, bm25(documents, query))


def test_the_first_queries_of_a_new_process_and_the_later_ones_give_the_same_bm25_rows(indexed):
    path, documents = indexed
    # A new process: its first query of each token reads what it scores
    # with and loads the rest behind its answer; the same queries asked
    # again, while those loads run and after them, answer from memory.
    child = (
        "import json, time, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"queries = {QUERIES!r}\n"
        + ASK +
        "rounds = [[ask(q) for q in queries] for _ in range(2)]\n"
        "time.sleep(0.5)\n"
        "rounds += [[ask(q) for q in queries] for _ in range(2)]\n"
        "print(json.dumps(rounds))\n")
    rounds = run_child(child)
    for q, query in enumerate(QUERIES):
        ids, scores = rounds[0][q]
        assert_top_rows(ids, scores, bm25(documents, query))
        for later in rounds[1:]:
            assert later[q] == rounds[0][q], query


def test_queries_of_a_new_process_right_after_its_first_and_after_changes_to_rows_no_block_covers_give_bm25(
        tmp_path):
    # No block: the first query of a new process reads the rows and looks
    # its own tokens up in them, and the whole posting map is built behind
    # its answer. Rows appended at once after it (while that build runs),
    # the queries right after those (while the next build runs), after rows
    # are deleted, and once everything has settled, each score the rows as
    # they are then.
    path = str(tmp_path / "d")
    documents = texts(60000, 43)
    ds = bm25_dataset(path, documents, "rows")
    del ds
    appended = ["kan kan pix", "pix zax", "lon"] * 40
    child = (
        "import json, time, _morvenic\n"
        "import numpy as np\n"
        f"ds = _morvenic.open({path!r})\n"
        + ASK +
        "out = {'first': [ask('kan dar')]}\n"
        f"ds.append({{'id': np.arange({len(documents)}, {len(documents) + len(appended)}, dtype=np.int64), "
        f"'text': {appended!r}}})\n"
        "out['appended'] = [ask('kan pix'), ask('zax'), ask('pix'), ask('kan pix')]\n"
        "for row in (59999, 30000, 7):\n"
        "    ds.delete(row)\n"
        "out['deleted'] = [ask('kan pix'), ask('lon'), ask('kan pix')]\n"
        "time.sleep(0.5)\n"
        "out['settled'] = [ask('kan pix'), ask('lon mes'), ask('zax')]\n"
        "print(json.dumps(out))\n")
    out = run_child(child, timeout=300)
    rows = list(enumerate(documents))
    steps = {"first": (["kan dar"], list(rows))}
    rows += list(enumerate(appended, start=len(documents)))
    steps["appended"] = (["kan pix", "zax", "pix", "kan pix"], list(rows))
    for row in (59999, 30000, 7):
        del rows[row]
    steps["deleted"] = (["kan pix", "lon", "kan pix"], list(rows))
    steps["settled"] = (["kan pix", "lon mes", "zax"], list(rows))
    for name, (queries, now) in steps.items():
        place = {i: at for at, (i, _) in enumerate(now)}
        texts_now = [t for _, t in now]
        for query, (ids, scores) in zip(queries, out[name]):
            assert all(i in place for i in ids), (name, query)
            assert_top_rows([place[i] for i in ids], scores, bm25(texts_now, query))


def mixed_texts(count, seed):
    """Texts whose words are written in mixed case, hold digits and are
    joined by hyphens, most of them of ASCII letters, digits, spaces and
    hyphens only and every fifth also holding a tab or a "!", with the
    tokens the index is to find in each: runs of letters and digits joined
    by single hyphens, lower-cased."""
    rng = np.random.default_rng(seed)
    spellings = [str.lower, str.upper, str.capitalize]
    out, tokens = [], []
    for row, length in enumerate(rng.integers(3, 10, count)):
        words = [WORDS[i] for i in rng.zipf(1.3, length) % len(WORDS)]
        words = [w + str(rng.integers(10)) if rng.random() < 0.1 else w for w in words]
        written, found = [], []
        for word in words:
            spelled = spellings[rng.integers(3)](word)
            if written and rng.random() < 0.15:
                written[-1] += "-" + spelled
                found[-1] += "-" + word
            else:
                written.append(spelled)
                found.append(word)
        gaps = [" ", " ", " - ", " --", "\t", "! "] if row % 5 == 0 else [" ", " ", " - ", " --"]
        text = written[0]
        for word in written[1:]:
            text += gaps[rng.integers(len(gaps))] + word
        out.append(text)
        tokens.append(" ".join(found))
    return out, tokens


@pytest.mark.parametrize("mode", list(BUILDS))
def test_the_first_query_of_a_new_process_scores_mixed_texts_as_bm25_over_their_words(tmp_path, mode):
    count = 3000
    documents, tokens = mixed_texts(count, 11)
    path = str(tmp_path / "docs")
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(count, dtype=np.int64), "text": documents})
    ds.commit("documents")
    build(ds, mode)
    del ds
    # Words and hyphen-joined words that a few hundred rows hold, asked in
    # capitals and mixed with a word no row holds.
    held = {}
    for row in tokens:
        for token in set(row.split()):
            held[token] = held.get(token, 0) + 1
    common = sorted((t for t, n in held.items() if count // 50 <= n <= count // 4), key=lambda t: (-held[t], t))
    joined = sorted((t for t in held if "-" in t), key=lambda t: (-held[t], t))
    assert len(common) >= 4 and joined
    queries = [common[0].upper(), joined[0], f"{common[1]} {common[2].capitalize()}",
               f"{common[3]} {joined[1].upper()} qqq"]
    child = (
        "import json, sys, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        "out = []\n"
        f"for q in {queries!r}:\n"
        "    r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        "    out.append([[int(i) for i in r['id'][0:len(r)]], [float(s) for s in r['s'][0:len(r)]]])\n"
        "print(json.dumps(out))\n")
    for query, (ids, scores) in zip(queries, run_child(child)):
        reference = bm25(tokens, query.lower())
        assert (reference > 0).any(), query
        assert_top_rows(ids, scores, reference)


def with_gaps(count, seed):
    """Texts of ASCII and accented or Greek lower-case words separated by
    single spaces, with now and then an empty text or a NULL; the model's
    text of a NULL is empty."""
    rng = np.random.default_rng(seed)
    vocabulary = WORDS + ["café", "naïve", "σοφία", "νερό", "über", "señal"]
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    # The words outside ASCII are among the common ones.
    weights[-6:] = weights[5]
    weights /= weights.sum()
    written, model = [], []
    for length in rng.integers(1, 12, count):
        pick = rng.random()
        if pick < 0.04:
            written.append(None)
            model.append("")
        elif pick < 0.08:
            written.append("")
            model.append("")
        else:
            text = " ".join(np.array(vocabulary)[rng.choice(len(vocabulary), length, p=weights)])
            written.append(text)
            model.append(text)
    return written, model


@pytest.mark.parametrize("covered", ["every row", "no row", "the first rows"])
def test_first_and_later_queries_of_a_new_process_agree_with_bm25_over_blocks_and_rows_after_them(tmp_path, covered):
    first_written, first_model = with_gaps(4000, 21)
    later_written, later_model = with_gaps(3000, 22)
    path = str(tmp_path / "docs")
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(4000, dtype=np.int64), "text": first_written})
    ds.commit("first")
    if covered == "the first rows":
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
        # The later rows stay after the blocks.
        ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(4000, 7000, dtype=np.int64), "text": later_written})
    ds.commit("later")
    if covered == "every row":
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    del ds
    f32 = np.float32
    if covered == "the first rows":
        # The blocks' average and the later rows' one, weighted by rows.
        first = f32(sum(len(d.split()) for d in first_model) / 4000)
        second = f32(sum(len(d.split()) for d in later_model) / 3000)
        average = f32((first * f32(4000) + f32(3000) * second) / f32(7000))
    else:
        average = None
    queries = ["café", "σοφία kan", "naïve über dar", "señal νερό pix", "kan kan"]
    child = (
        "import json, time, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"queries = {queries!r}\n"
        + ASK +
        "rounds = [[ask(q) for q in queries] for _ in range(2)]\n"
        "time.sleep(0.3)\n"
        "rounds += [[ask(q) for q in queries]]\n"
        "print(json.dumps(rounds))\n")
    rounds = run_child(child)
    documents = first_model + later_model
    for q, query in enumerate(queries):
        reference = bm25(documents, query, average=average)
        assert (reference > 0).sum() > TOP, query
        ids, scores = rounds[0][q]
        assert_top_rows(ids, scores, reference)
        for later in rounds[1:]:
            assert later[q] == rounds[0][q], query


def punctuated_texts(count, seed):
    """Sentences as people write them: a capitalised first word, words in
    mixed case, commas, full stops, semicolons, colons, quotes, brackets,
    question and exclamation marks, tabs and line ends between words, and
    tokens that hold a mark the word breaks keep inside a word: an
    apostrophe between two words, a decimal point or a thousands comma
    between digits, a hyphen between words and, in every seventh row, an
    underscore. Yields the texts and, per text, its tokens as the index is
    to find them (lower-cased, space-separated)."""
    rng = np.random.default_rng(seed)
    spellings = [str.lower, str.lower, str.upper, str.capitalize]
    numbers = ["3.5", "12.5", "1,000", "2024"]
    gaps = [" ", " ", " ", ", ", ". ", "; ", ": ", " (", ") ", ' "', '" ', "! ", "? ", "\t", "\n", " - "]
    out, tokens = [], []
    for row, length in enumerate(rng.integers(3, 12, count)):
        written, found = [], []
        for w in range(length):
            word = WORDS[rng.zipf(1.3) % len(WORDS)]
            pick = rng.random()
            if pick < 0.06:
                other = WORDS[rng.integers(len(WORDS))]
                written.append(spellings[rng.integers(4)](word) + "'" + other)
                found.append(word + "'" + other)
            elif pick < 0.12:
                number = numbers[rng.integers(len(numbers))]
                written.append(number)
                found.append(number)
            elif pick < 0.2:
                other = WORDS[rng.integers(len(WORDS))]
                written.append(spellings[rng.integers(4)](word) + "-" + other.upper())
                found.append(word + "-" + other)
            elif pick < 0.26 and row % 7 == 0:
                other = WORDS[rng.integers(len(WORDS))]
                written.append(word + "_" + other)
                found.append(word + "_" + other)
            else:
                written.append(spellings[rng.integers(4)](word) if w else word.capitalize())
                found.append(word)
        text = written[0]
        for piece in written[1:]:
            text += gaps[rng.integers(len(gaps))] + piece
        out.append(text + rng.choice([".", "!", "?", ""]))
        tokens.append(" ".join(found))
    return out, tokens


@pytest.mark.parametrize("covered", ["no row", "the first rows"])
def test_first_queries_of_a_new_process_over_punctuated_rows_after_updates_and_deletes_give_bm25(tmp_path, covered):
    # Punctuated rows no block covers (after blocks over the first ones, or
    # all of them), some of them updated and deleted since, asked for by
    # several threads of a new process at once, with and without a filter:
    # every answer is BM25's over the tokens written.
    first, first_tokens = punctuated_texts(3000, 41)
    later, later_tokens = punctuated_texts(3000, 42)
    path = str(tmp_path / "docs")
    ds = bm25_dataset(path, first, "first")
    if covered == "the first rows":
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(3000, 6000, dtype=np.int64), "text": later})
    ds.commit("later")
    rows = list(range(6000))
    tokens = first_tokens + later_tokens
    replacements, replacement_tokens = punctuated_texts(40, 43)
    for j, row in enumerate(range(3100, 5900, 70)):
        ds["text"][row] = replacements[j]
        tokens[row] = replacement_tokens[j]
    for row in sorted(range(3050, 6000, 97), reverse=True):
        ds.delete(row)
        del rows[row]
    ds.commit("changes")
    del ds
    documents = [tokens[i] for i in rows]
    f32 = np.float32
    if covered == "the first rows":
        blocks = f32(sum(len(t.split()) for t in first_tokens) / 3000)
        tail = documents[3000:]
        tail_average = f32(sum(len(t.split()) for t in tail) / len(tail))
        average = f32((blocks * f32(3000) + f32(len(tail)) * tail_average) / f32(len(documents)))
    else:
        average = None
    held = {}
    for row in documents:
        for token in set(row.split()):
            held[token] = held.get(token, 0) + 1
    common = sorted((t for t, n in held.items() if 60 <= n <= 1500 and t.isalpha()), key=lambda t: (-held[t], t))
    joined = sorted((t for t in held if "-" in t and held[t] >= 3), key=lambda t: (-held[t], t))
    queries = [common[0], f"{common[1].upper()} 12.5", f"{joined[0]} {common[2]}", f"{common[3]} 1,000 qqq"]
    wheres = ["", "WHERE id % 3 = 0"]
    child = (
        "import json, threading, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"asks = [(q, w) for q in {queries!r} for w in {wheres!r}]\n"
        "def ask_all(out, t, start):\n"
        "    start.wait()\n"
        "    order = asks[t:] + asks[:t]\n"
        "    answers = {}\n"
        "    for q, w in order * 2:\n"
        "        r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s {w} \"\n"
        "                     f\"ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        "        answers.setdefault(f'{q}|{w}', []).append([[int(i) for i in r['id'][0:len(r)]],\n"
        "                                                  [float(s) for s in r['s'][0:len(r)]]])\n"
        "    out[t] = answers\n"
        "out = [None] * 4\n"
        "start = threading.Barrier(4)\n"
        "threads = [threading.Thread(target=ask_all, args=(out, t, start)) for t in range(4)]\n"
        "for thread in threads:\n"
        "    thread.start()\n"
        "for thread in threads:\n"
        "    thread.join()\n"
        "print(json.dumps(out))\n")
    place = {i: at for at, i in enumerate(rows)}
    allowed = np.array([i % 3 == 0 for i in rows])
    for answers in run_child(child):
        for query in queries:
            for where in wheres:
                only = allowed if where else None
                reference = bm25(documents, query.lower(), allowed=only, average=average)
                assert (reference > 0).sum() > TOP, query
                assert len(answers[f"{query}|{where}"]) == 2
                for ids, scores in answers[f"{query}|{where}"]:
                    assert all(i in place for i in ids), (query, where)
                    assert_top_rows([place[i] for i in ids], scores, reference, only)


def banded_texts(count, band, seed):
    """Bands of `band` rows that alternate between texts of one or two common
    words and texts of 30 to 60 words, most of them found in no other row:
    whatever rows the in-memory indexing of the rows takes first, the rows
    after them hold far fewer or far more words and distinct words."""
    rng = np.random.default_rng(seed)
    common = np.array(WORDS[:40])
    out = []
    for row in range(count):
        if (row // band) % 2 == 0:
            out.append(" ".join(common[rng.integers(0, len(common), rng.integers(1, 3))]))
        else:
            words = [f"u{row}x{k}" for k in range(rng.integers(30, 61))]
            words[::7] = common[rng.integers(0, len(common), len(words[::7]))]
            out.append(" ".join(words))
    return out


@pytest.mark.parametrize("band", [300, 1024, 2500])
def test_first_queries_of_a_new_process_over_rows_of_very_different_lengths_give_bm25(tmp_path, band):
    documents = banded_texts(9000, band, 31)
    path = str(tmp_path / "docs")
    ds = bm25_dataset(path, documents, "documents")
    del ds
    queries = [f"{WORDS[3]} {WORDS[17]}", f"{WORDS[30]} u{band + 5}x3", WORDS[0], f"u{3 * band + 1}x12 {WORDS[39]}"]
    child = (
        "import json, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"queries = {queries!r}\n"
        + ASK +
        "print(json.dumps([ask(q) for q in queries]))\n")
    answers = run_child(child)
    for query, (ids, scores) in zip(queries, answers):
        reference = bm25(documents, query)
        assert (reference > 0).sum() >= 1, query
        assert_top_rows(ids, scores, reference)


def files_under(path):
    return {os.path.join(d, f) for d, _, names in os.walk(path) for f in names}


def built_blocks(tmp_path, seed):
    """A dataset of ROWS documents with its blocks built and its handle let
    go: its path, its documents and the files it held before the build."""
    path = str(tmp_path / "docs")
    documents = texts(ROWS, seed)
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "text": documents})
    ds.commit("documents")
    before = files_under(path)
    build(ds, "blocks")
    return path, documents, before


# How a block's files are damaged: each new file of the build keeps only
# its first bytes, as a copy or a disk that stopped early leaves it.
CUTS = {"in half": lambda size: size // 2, "inside its header": lambda size: min(size, 8),
        "to nothing": lambda size: 0}


@pytest.mark.parametrize("cut", list(CUTS))
def test_queries_over_cut_block_files_fail_with_an_error_and_intact_files_give_bm25(tmp_path, cut):
    path, documents, before = built_blocks(tmp_path, 17)
    # The build's own files: its blocks' tokens, lists and document
    # lengths (the log records them in files it had already).
    built = sorted(f for f in files_under(path) - before if "_morvenic_log" not in f)
    assert built
    saved = {}
    for name in built:
        with open(name, "rb") as f:
            saved[name] = f.read()
        with open(name, "r+b") as f:
            f.truncate(CUTS[cut](len(saved[name])))
    # Every query of a new process reads some of the cut files: each one
    # fails with an error, and the process goes on to the next and ends.
    child = (
        "import json, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        "out = []\n"
        f"for q in {QUERIES!r} * 2:\n"
        "    try:\n"
        "        r = ds.query(f\"SELECT id ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        "        out.append(['rows', len(r)])\n"
        "    except Exception as error:\n"
        "        out.append([type(error).__name__, str(error)])\n"
        "print(json.dumps(out))\n")
    outcomes = run_child(child)
    assert len(outcomes) == 2 * len(QUERIES)
    for kind, text in outcomes:
        assert kind != "rows" and text, (kind, text)
    for name, data in saved.items():
        with open(name, "wb") as f:
            f.write(data)
    ds = _morvenic.open_read_only(path)
    for query in QUERIES:
        assert_top_rows(*query_scores(ds, query), bm25(documents, query))


def test_a_lengths_file_cut_under_a_view_gives_bm25_or_an_error_and_bm25_once_it_is_whole_again(tmp_path):
    path, documents, before = built_blocks(tmp_path, 31)
    built = {f for f in files_under(path) - before if "_morvenic_log" not in f}
    # The blocks' document lengths: a file of one int32 per row after a
    # short header, the build's largest file.
    lengths = [f for f in built if 4 * ROWS <= os.path.getsize(f) < 4 * ROWS + 256]
    assert len(lengths) == 1, sorted(os.path.getsize(f) for f in built)
    name = lengths[0]
    with open(name, "rb") as f:
        saved = f.read()
    # The child's first queries read the lengths of their rows; the file
    # then loses its second half under the view, and comes back whole. The
    # view reads the lengths of each query's rows from the file, so the
    # queries over the cut file fail with an error (or answer from bytes
    # that are still right), and those over the whole file answer again. A
    # fault in a copy would end the child, which the return code shows.
    child = (
        "import json, os, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        "def run(q):\n"
        "    try:\n"
        "        r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s "
        f"ORDER BY BM25_SIMILARITY(text, '{{q}}') DESC LIMIT {TOP}\")\n"
        "        return ['rows', [int(i) for i in r['id'][0:len(r)]], [float(x) for x in r['s'][0:len(r)]]]\n"
        "    except Exception as error:\n"
        "        return [type(error).__name__, str(error)]\n"
        f"first = [run(q) for q in {QUERIES!r}]\n"
        f"os.truncate({name!r}, {len(saved) // 2})\n"
        f"cut = [run(q) for q in {QUERIES!r} * 2]\n"
        f"with open({name!r}, 'r+b') as f:\n"
        f"    f.seek({len(saved) // 2})\n"
        f"    f.write({saved[len(saved) // 2:]!r})\n"
        f"whole = [run(q) for q in {QUERIES!r}]\n"
        "print(json.dumps([first, cut, whole]))\n")
    first, cut, whole = run_child(child)
    for query, outcome in zip(QUERIES, first):
        assert outcome[0] == "rows", outcome
        assert_top_rows(outcome[1], outcome[2], bm25(documents, query))
    for query, outcome in zip(QUERIES * 2, cut):
        if outcome[0] == "rows":
            assert_top_rows(outcome[1], outcome[2], bm25(documents, query))
        else:
            assert outcome[1], outcome
    assert any(outcome[0] != "rows" for outcome in cut), cut
    for query, outcome in zip(QUERIES, whole):
        assert outcome[0] == "rows", outcome
        assert_top_rows(outcome[1], outcome[2], bm25(documents, query))


def removed_datafile(gone):
    """The start of the error of a read of a datafile that is gone."""
    return f"The datafile '{gone}' is gone: a datafile cleanup (_cleanup_datafiles) removed it while it was still read."


def expect_failures_while_away_then_bm25(path, gone, documents, open_first, later_rounds):
    """In a new process, moves the stored file `gone` away (before opening
    the view when `open_first` is false, under it otherwise): every query
    twice over must fail naming it. Once it is back, `later_rounds` rounds of
    the queries under the same view, 0.3 s apart after the first two, must
    give BM25."""
    opening = "ds = _morvenic.open_read_only(path)\n"
    moving = "os.rename(os.path.join(path, gone), os.path.join(path, gone) + '.away')\n"
    child = (
        "import json, os, time, _morvenic\n"
        f"path, gone = {path!r}, {gone!r}\n"
        + (opening + moving if open_first else moving + opening)
        + "failed = []\n"
        f"for q in {QUERIES!r} * 2:\n"
        "    try:\n"
        "        r = ds.query(f\"SELECT id ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        "        failed.append(['rows', len(r), r['id'][0:len(r)].tolist()])\n"
        "    except Exception as error:\n"
        "        failed.append([type(error).__name__, str(error)])\n"
        "os.rename(os.path.join(path, gone) + '.away', os.path.join(path, gone))\n"
        "answers = []\n"
        f"for round_ in range({later_rounds}):\n"
        "    if round_ == 2:\n"
        "        time.sleep(0.3)\n"
        f"    for q in {QUERIES!r}:\n"
        "        r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s \"\n"
        f"                     f\"ORDER BY BM25_SIMILARITY(text, '{{q}}') DESC LIMIT {TOP}\")\n"
        "        answers.append([[int(i) for i in r['id'][0:len(r)]], [float(s) for s in r['s'][0:len(r)]]])\n"
        "print(json.dumps([failed, answers]))\n")
    failed, answers = run_child(child, context=gone)
    assert len(failed) == 2 * len(QUERIES), gone
    for kind, text in failed:
        assert kind == "StorageInternalError" and text.startswith(removed_datafile(gone)), (gone, text)
    assert len(answers) == later_rounds * len(QUERIES)
    for query, (ids, scores) in zip(QUERIES * later_rounds, answers):
        assert_top_rows(ids, scores, bm25(documents, query))


def test_queries_of_a_new_process_over_a_removed_block_file_fail_naming_it_and_answer_once_it_is_back(tmp_path):
    path, documents, before = built_blocks(tmp_path, 19)
    # The build's own files (tokens, lists, document lengths); every query
    # below holds a word of the block, so it reads each of them.
    built = sorted(os.path.relpath(f, path) for f in files_under(path) - before if "_morvenic_log" not in f)
    assert len(built) >= 4
    for gone in built:
        # The view is opened while the file is away, and its first queries
        # are those of the process; the file then comes back under the same
        # view, whose next queries read it.
        expect_failures_while_away_then_bm25(path, gone, documents, open_first=False, later_rounds=1)


def many_part_texts(count, seed):
    """Documents over a vocabulary large enough that a block holds several
    parts, and queries whose words lie in different parts: frequent words,
    spread over the vocabulary's sorted order, shared between queries and
    repeated within one."""
    rng = np.random.default_rng(seed)
    syllables = [a + b for a in "bdgklmnprstvz" for b in "aeiou"]
    vocabulary = sorted({"".join(rng.choice(syllables, 3)) for _ in range(9000)})
    ranks = rng.permutation(len(vocabulary))
    weights = 1.0 / (ranks + 1.0)
    weights /= weights.sum()
    words = np.array(vocabulary)
    documents = [" ".join(words[rng.choice(len(words), n, p=weights)]) for n in rng.integers(3, 13, count)]
    frequent = sorted(np.argsort(ranks)[:400])
    picked = [vocabulary[i] for i in frequent[::50]]
    queries = [f"{picked[0]} {picked[4]}", picked[1], f"{picked[2]} {picked[5]} {picked[2]}",
               f"{picked[3]} {picked[6]}", f"{picked[7]} {picked[0]}", f"{picked[4]} {picked[1]} {picked[6]}"]
    return documents, queries


def many_part_blocks(tmp_path, seed):
    """As built_blocks, over many_part_texts; also gives the queries."""
    path = str(tmp_path / "docs")
    documents, queries = many_part_texts(ROWS, seed)
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(len(documents), dtype=np.int64), "text": documents})
    ds.commit("documents")
    before = files_under(path)
    build(ds, "blocks")
    return path, documents, queries, before


# A child's threads, each asking every one of `queries` (in an order
# of its own) twice over as soon as they are all started: the first queries
# of the process and those while the loads behind them run. Prints, per
# thread, its answers in `queries` order or the error it met.
THREADS_ASK = (
    "import json, threading, _morvenic\n"
    "def ask_all(ds, out, t, start):\n"
    "    start.wait()\n"
    "    order = queries[t % len(queries):] + queries[:t % len(queries)]\n"
    "    answers = {}\n"
    "    for q in order * 2:\n"
    "        try:\n"
    "            r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s \"\n"
    "                         f\"ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
    "            answers.setdefault(q, []).append([[int(i) for i in r['id'][0:len(r)]],\n"
    "                                              [float(s) for s in r['s'][0:len(r)]]])\n"
    "        except Exception as error:\n"
    "            answers.setdefault(q, []).append([type(error).__name__, str(error)])\n"
    "    out[t] = [answers[q] for q in queries]\n"
    "def threaded(ds, count=6):\n"
    "    out = [None] * count\n"
    "    start = threading.Barrier(count)\n"
    "    threads = [threading.Thread(target=ask_all, args=(ds, out, t, start)) for t in range(count)]\n"
    "    for thread in threads:\n"
    "        thread.start()\n"
    "    for thread in threads:\n"
    "        thread.join()\n"
    "    return out\n")


def test_first_queries_of_a_new_process_from_several_threads_at_once_give_bm25(tmp_path):
    path, documents, queries, before = many_part_blocks(tmp_path, 23)
    # Six threads make the first queries of a new process at once, meeting
    # on the same parts' reads, and ask again while the loads behind those
    # answers run: every answer is BM25's.
    tokens_files = len(files_under(path) - before) // 3
    assert tokens_files >= 3, "the block holds too few parts"
    child = (THREADS_ASK
             + f"queries = {queries!r}\n"
             + f"ds = _morvenic.open_read_only({path!r})\n"
             + "print(json.dumps(threaded(ds)))\n")
    for thread in run_child(child):
        for query, answers in zip(queries, thread):
            assert len(answers) == 2, query
            for ids, scores in answers:
                assert_top_rows(ids, scores, bm25(documents, query))


def test_first_queries_of_a_new_process_from_several_threads_over_a_removed_file_fail_then_give_bm25(tmp_path):
    path, documents, queries, before = many_part_blocks(tmp_path, 29)
    built = sorted(os.path.relpath(f, path) for f in files_under(path) - before if "_morvenic_log" not in f)
    assert len(built) >= 4
    failed_files = 0
    for gone in built:
        # The file is away when the threads make the first queries of the
        # process at once: every query that needs it fails naming it, the
        # others (whose words lie in other parts) give BM25. Once it is
        # back, the threads' queries under the same view all give BM25.
        child = (THREADS_ASK
                 + "import os\n"
                 + f"queries = {queries!r}\n"
                 + f"path, gone = {path!r}, {gone!r}\n"
                 + "ds = _morvenic.open_read_only(path)\n"
                 + "os.rename(os.path.join(path, gone), os.path.join(path, gone) + '.away')\n"
                 + "away = threaded(ds)\n"
                 + "os.rename(os.path.join(path, gone) + '.away', os.path.join(path, gone))\n"
                 + "print(json.dumps([away, threaded(ds)]))\n")
        away, back = run_child(child, context=gone)
        failures = 0
        for thread in away:
            for query, answers in zip(queries, thread):
                for answer in answers:
                    if answer[0] == "StorageInternalError":
                        assert answer[1].startswith(removed_datafile(gone)), (gone, query, answer)
                        failures += 1
                    else:
                        assert_top_rows(*answer, bm25(documents, query))
        failed_files += failures > 0
        for thread in back:
            for query, answers in zip(queries, thread):
                for ids, scores in answers:
                    assert_top_rows(ids, scores, bm25(documents, query))
    # The lengths, and each queried part's three files, failed some query.
    assert failed_files >= 4


def test_queries_over_rows_no_block_covers_whose_file_is_away_fail_naming_it_and_answer_once_it_is_back(tmp_path):
    # No block: every query reads the rows from the column's own files. With
    # one of them away under an open view, each query fails naming it, and
    # none keeps anything of what it read; once it is back, the first
    # queries read the rows again and give BM25, as do those after them.
    path = str(tmp_path / "d")
    documents = texts(3000, 47)
    ds = bm25_dataset(path, documents, "rows")
    del ds
    stored = sorted(os.path.relpath(f, path) for f in files_under(path) if "_morvenic_log" not in f)
    assert len(stored) >= 2
    for gone in stored:
        expect_failures_while_away_then_bm25(path, gone, documents, open_first=True, later_rounds=3)


def test_first_queries_of_a_new_process_from_several_threads_over_megabytes_of_rows_no_block_covers(tmp_path):
    # Rows no block covers whose column chunk decodes to several megabytes:
    # the process's workers fault its pages in while it is read and decoded.
    # Six threads make the first queries of a new process at once, and
    # every answer is BM25's; with one of the column's files away under an
    # open view every query fails naming it, and once it is back they give
    # BM25 again.
    path = str(tmp_path / "d")
    documents = texts(70000, 53, low=12, high=30)
    assert sum(len(d) for d in documents) > 5 << 20
    ds = bm25_dataset(path, documents, "rows")
    del ds
    child = (THREADS_ASK
             + f"queries = {QUERIES!r}\n"
             + f"ds = _morvenic.open_read_only({path!r})\n"
             + "print(json.dumps(threaded(ds)))\n")
    for thread in run_child(child):
        for query, answers in zip(QUERIES, thread):
            assert len(answers) == 2, query
            for ids, scores in answers:
                assert_top_rows(ids, scores, bm25(documents, query))
    stored = sorted(os.path.relpath(f, path) for f in files_under(path) if "_morvenic_log" not in f)
    largest = max(stored, key=lambda f: os.path.getsize(os.path.join(path, f)))
    assert os.path.getsize(os.path.join(path, largest)) > 2 << 20
    expect_failures_while_away_then_bm25(path, largest, documents, open_first=True, later_rounds=3)


# How a block's files change on disk under a view that has read them:
# shortened (as a copy or a disk that stopped early leaves them), or
# overwritten in place with other bytes of the same length.
CHANGES = {"cut in half": ("cut_in_half", True), "to nothing": ("os.truncate", True),
           "overwritten in place": ("overwrite_tail", False)}


@pytest.mark.parametrize("change", list(CHANGES))
def test_block_files_changed_under_a_view_after_its_first_query_give_bm25_or_an_error(tmp_path, change):
    path, documents, queries, before = many_part_blocks(tmp_path, 29)
    built = sorted(f for f in files_under(path) - before if "_morvenic_log" not in f)
    assert built
    saved = {}
    for name in built:
        with open(name, "rb") as f:
            saved[name] = f.read()
    how, exact = CHANGES[change]
    # The child's first query reads the blocks' files; then every file is
    # changed under the view, and the view goes on answering. A fault in
    # the bytes it still holds would end the child, which the return code
    # shows.
    child = (
        "import json, os, time, _morvenic\n"
        + "def cut_in_half(name):\n"
        + "    os.truncate(name, os.path.getsize(name) // 2)\n"
        + "def overwrite_tail(name):\n"
        + "    size = os.path.getsize(name)\n"
        + "    with open(name, 'r+b') as f:\n"
        + "        f.seek(size // 2)\n"
        + "        f.write(bytes([0xA7]) * (size - size // 2))\n"
        + f"ds = _morvenic.open_read_only({path!r})\n"
        + "def run(q):\n"
        + "    try:\n"
        + "        r = ds.query(f\"SELECT id, BM25_SIMILARITY(text, '{q}') AS s "
        + "ORDER BY BM25_SIMILARITY(text, '{q}') DESC LIMIT 10\")\n"
        + "        return ['rows', [int(i) for i in r['id'][0:len(r)]], [float(x) for x in r['s'][0:len(r)]]]\n"
        + "    except Exception as error:\n"
        + "        return [type(error).__name__, str(error)]\n"
        + f"first = run({QUERIES[0]!r})\n"
        + "time.sleep(0.3)\n"
        + f"for name in {built!r}:\n"
        + (f"    {how}(name, 0)\n" if how == "os.truncate" else f"    {how}(name)\n")
        + f"out = [first] + [run(q) for q in {QUERIES!r} * 2]\n"
        + "print(json.dumps(out))\n")
    outcomes = run_child(child)
    assert len(outcomes) == 1 + 2 * len(QUERIES)
    # The first query read intact files.
    assert outcomes[0][0] == "rows", outcomes[0]
    assert_top_rows(outcomes[0][1], outcomes[0][2], bm25(documents, QUERIES[0]))
    for query, outcome in zip(QUERIES * 2, outcomes[1:]):
        if outcome[0] != "rows":
            assert outcome[1], outcome
        elif exact:
            # Shortened files read either fail or were read before the change.
            assert_top_rows(outcome[1], outcome[2], bm25(documents, query))
    for name, data in saved.items():
        with open(name, "wb") as f:
            f.write(data)
    ds = _morvenic.open_read_only(path)
    for query in QUERIES:
        assert_top_rows(*query_scores(ds, query), bm25(documents, query))


def test_a_query_without_matching_tokens_gives_no_rows(indexed):
    path, _ = indexed
    ds = _morvenic.open_read_only(path)
    for query in ["qqqq", "", "!!"]:
        assert query_scores(ds, query) == ([], [])


def test_contains_gives_the_rows_holding_every_word_of_the_text(indexed):
    path, documents = indexed
    ds = _morvenic.open_read_only(path)
    for query in QUERIES + ["kan", "qqqq kan", "", "!!"]:
        found = ds.query(f"SELECT id WHERE CONTAINS(text, '{query}')")
        ids = sorted(int(i) for i in found["id"][0:len(found)]) if len(found) else []
        wanted = set(query.split())
        assert ids == [i for i, d in enumerate(documents) if wanted and wanted <= set(d.split())], query


def test_filtered_rows_are_never_returned_and_lower_the_posting_counts(indexed):
    path, documents = indexed
    ds = _morvenic.open_read_only(path)
    allowed = np.arange(ROWS) % 3 == 0
    for query in QUERIES:
        ids, scores = query_scores(ds, query, "WHERE id % 3 = 0")
        assert all(i % 3 == 0 for i in ids)
        assert_top_rows(ids, scores, bm25(documents, query, allowed=allowed), allowed)


@pytest.mark.parametrize("mode", list(BUILDS))
def test_rows_appended_after_the_build_are_scored_with_the_merged_statistics(tmp_path, mode):
    documents = texts(ROWS, 11)
    # Longer texts after the build: a plain mean of the two averages would
    # differ clearly from the row-weighted one.
    later = texts(700, 12, low=20, high=40)
    ds = _morvenic.create(str(tmp_path / "d"), schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "text": documents})
    ds.commit("indexed")
    build(ds, mode)
    # The later rows stay after the blocks.
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(ROWS, ROWS + len(later), dtype=np.int64), "text": later})
    ds.commit("not indexed yet")
    f32 = np.float32
    first = f32(sum(len(d.split()) for d in documents) / ROWS)
    second = f32(sum(len(d.split()) for d in later) / len(later))
    average = f32((first * f32(ROWS) + f32(len(later)) * second) / f32(ROWS + len(later)))
    for query in QUERIES:
        ids, scores = query_scores(ds, query)
        assert_top_rows(ids, scores, bm25(documents + later, query, average=average))


@pytest.mark.parametrize("mode", list(BUILDS))
def test_deleted_rows_are_never_returned(tmp_path, mode):
    documents = texts(2000, 13)
    ds = _morvenic.create(str(tmp_path / "d"), schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(2000, dtype=np.int64), "text": documents})
    ds.commit("rows")
    build(ds, mode)
    before, _ = query_scores(ds, "kan")
    # Delete the best rows, highest position first so positions stay valid.
    for row in sorted(before[:5], reverse=True):
        ds.delete(row)
    ds.commit("deleted")
    after, _ = query_scores(ds, "kan")
    kept = [d for i, d in enumerate(documents) if i not in set(before[:5])]
    ids_left = [i for i in range(2000) if i not in set(before[:5])]
    assert not set(before[:5]) & set(after)
    assert len(after) == TOP
    assert all("kan" in kept[ids_left.index(i)].split() for i in after)


def test_rows_no_block_covers_are_scored_as_they_are_after_every_change(tmp_path):
    # No block is ever built: a query indexes the rows in memory, or finds
    # them as an earlier query indexed them. Each step changes what the
    # queried tokens score, and every query runs twice so that the second
    # finds what the first left. `rows` holds (id, text) in row order.
    documents = texts(3000, 31)
    ds = bm25_dataset(str(tmp_path / "d"), documents, "rows")
    rows = list(enumerate(documents))
    committed = list(rows)
    next_id = [len(documents)]

    def append():
        more = ["kan kan kan pix", "lon mes"]
        ids = list(range(next_id[0], next_id[0] + len(more)))
        next_id[0] += len(more)
        ds.append({"id": np.array(ids, dtype=np.int64), "text": more})
        rows.extend(zip(ids, more))

    def update():
        best, _ = query_scores(ds, "kan")
        at = [i for i, _ in rows].index(best[0])
        for row, text in ((at, "zax vin"), (5, "pix pix pix pix")):
            ds["text"][row] = text
            rows[row] = (rows[row][0], text)

    def delete():
        best, _ = query_scores(ds, "pix")
        ids = [i for i, _ in rows]
        for row in sorted((ids.index(i) for i in best[:3]), reverse=True):
            ds.delete(row)
            del rows[row]

    def commit():
        ds.commit("changes")
        committed[:] = rows

    def rollback():
        append()
        update()
        ds.rollback()
        rows[:] = committed

    steps = [("unchanged", lambda: None), ("append", append), ("update", update), ("delete", delete),
             ("commit", commit), ("update after commit", update), ("rollback", rollback),
             ("delete after rollback", delete), ("commit again", commit)]
    for name, change in steps:
        change()
        texts_now = [t for _, t in rows]
        place = {i: at for at, (i, _) in enumerate(rows)}
        for query in QUERIES + ["kan", "pix"]:
            reference = bm25(texts_now, query)
            for _ in range(2):
                ids, scores = query_scores(ds, query)
                assert all(i in place for i in ids), (name, query)
                assert_top_rows([place[i] for i in ids], scores, reference)


@pytest.fixture(scope="module")
def years(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("years") / "y")
    values = np.random.default_rng(3).integers(1900, 2025, 30000).astype(np.int32)
    ds = _morvenic.create(path, schema={"id": np.int64, "year": np.int32})
    ds["year"].create_index("inverted_index")
    ds.append({"id": np.arange(len(values), dtype=np.int64), "year": values})
    ds.commit("years")
    ds.build_indexes()
    # Rows after the build are read from the column itself.
    more = np.random.default_rng(4).integers(1900, 2030, 2000).astype(np.int32)
    ds.append({"id": np.arange(len(values), len(values) + len(more), dtype=np.int64), "year": more})
    ds.commit("more years")
    return ds, np.concatenate([values, more])


@pytest.mark.parametrize("statement, expected", [
    ("ORDER BY year DESC LIMIT 10", lambda y: np.sort(y)[::-1][:10]),
    ("ORDER BY year ASC LIMIT 10", lambda y: np.sort(y)[:10]),
    ("ORDER BY year DESC LIMIT 1", lambda y: np.sort(y)[::-1][:1]),
    ("WHERE id % 2 = 1 ORDER BY year DESC LIMIT 25", lambda y: np.sort(y[1::2])[::-1][:25]),
    ("WHERE id < 5 ORDER BY year LIMIT 10", lambda y: np.sort(y[:5])),
])
def test_scalar_top_k_through_the_inverted_index_equals_numpy(years, statement, expected):
    ds, values = years
    assert "Index Scan" in str(ds.explain_query(f"SELECT * {statement}"))
    result = ds.query(f"SELECT * {statement}")
    got = np.array([int(v) for v in result["year"][0:len(result)]])
    np.testing.assert_array_equal(got, expected(values))
    ids = np.array([int(i) for i in result["id"][0:len(result)]])
    np.testing.assert_array_equal(values[ids], got)


@pytest.mark.parametrize("view", ["the building view", "a view opened after the build"])
def test_searches_run_while_another_thread_appends_commits_and_builds(tmp_path, view):
    # Each searcher checks its rows against the texts committed when it
    # started: later rounds only add rows, and every row returned must hold
    # the query's token. A view opened after the build holds none of its
    # blocks' files in memory, so its searchers' first queries read them at
    # once while the writer commits. Bounded in time: a hang fails the join.
    documents = texts(3000, 21)
    path = str(tmp_path / "d")
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25"),
                                        "year": np.int32})
    ds["year"].create_index("inverted_index")
    years = (np.arange(3000) % 125 + 1900).astype(np.int32)
    ds.append({"id": np.arange(3000, dtype=np.int64), "text": documents, "year": years})
    ds.commit("first")
    if view != "the building view":
        ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.build_indexes()
    if view != "the building view":
        del ds
        ds = _morvenic.open(path)
    written = list(documents)
    lock = threading.Lock()
    errors, wrong = [], []
    deadline = time.monotonic() + 3.0

    def writer():
        round_ = 0
        while time.monotonic() < deadline or round_ < 3:
            more = texts(300, 100 + round_)
            with lock:
                first = len(written)
                written.extend(more)
            ds.append({"id": np.arange(first, first + len(more), dtype=np.int64), "text": more,
                       "year": np.full(len(more), 2000 + round_ % 20, dtype=np.int32)})
            ds.commit(f"round {round_}")
            if round_ % 2 == 0:
                ds.build_indexes()
            round_ += 1

    def searcher(query):
        rounds = 0
        while time.monotonic() < deadline or rounds < 3:
            ids, scores = query_scores(ds, query)
            with lock:
                seen = list(written)
            for i in ids:
                if i >= len(seen) or query not in seen[i].split():
                    wrong.append((query, i))
            if scores != sorted(scores, reverse=True):
                wrong.append((query, "order"))
            result = ds.query("SELECT * ORDER BY year DESC LIMIT 5")
            if len(result) != 5:
                wrong.append(("year", len(result)))
            rounds += 1

    run_writer_and_searchers(writer, searcher, ["kan", "pix", "lon"], errors)
    assert errors == []
    assert wrong == []


def test_searches_stay_on_the_indexes_while_another_thread_appends_row_by_row(tmp_path):
    # Every append changes the row count, so many searches start while the
    # count moves under them; each must still be served by the indexes (the
    # text has no other way to be ordered by BM25). The ids are checked
    # against the texts written when the search ended. Bounded in time: a
    # hang fails the join.
    documents = texts(300, 51, low=2, high=6)
    ds = _morvenic.create(str(tmp_path / "d"), schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25"),
                                                       "year": np.int32})
    ds["year"].create_index("inverted_index")
    ds.append({"id": np.arange(len(documents), dtype=np.int64), "text": documents,
               "year": (np.arange(len(documents)) % 50 + 1950).astype(np.int32)})
    ds.commit("first")
    ds.build_indexes()
    written = list(documents)
    lock = threading.Lock()
    errors, wrong = [], []
    deadline = time.monotonic() + 3.0

    def writer():
        round_ = 0
        while time.monotonic() < deadline or round_ < 3:
            for more in [texts(1, 1000 * round_ + k, low=2, high=6) for k in range(20)]:
                with lock:
                    first = len(written)
                    written.extend(more)
                ds.append({"id": np.array([first], dtype=np.int64), "text": more,
                           "year": np.array([2000 + round_ % 20], dtype=np.int32)})
            ds.commit(f"round {round_}")
            if round_ % 4 == 0:
                ds.build_indexes()
            round_ += 1

    def searcher(query):
        rounds = 0
        while time.monotonic() < deadline or rounds < 3:
            ids, scores = query_scores(ds, query)
            with lock:
                seen = list(written)
            if not ids:
                wrong.append((query, "no rows"))
            for i in ids:
                if i >= len(seen) or query not in seen[i].split():
                    wrong.append((query, i))
            if scores != sorted(scores, reverse=True):
                wrong.append((query, "order"))
            if len(ds.query("SELECT id ORDER BY year DESC LIMIT 5")) != 5:
                wrong.append(("year", rounds))
            rounds += 1

    run_writer_and_searchers(writer, searcher, WORDS[:6], errors)
    assert errors == []
    assert wrong == []


def test_searches_over_query_results_stay_on_the_indexes_while_another_thread_appends_row_by_row(tmp_path):
    # The searches read the result of another query: one taken before the
    # writer starts (its columns are the dataset's own and grow with it)
    # and one made anew each round. Every append moves the row count under
    # the searches; each must still be served by the indexes (BM25 has no
    # other way to be ordered). Ids are checked against the texts and years
    # written by the time the search ended. Bounded in time: a hang fails
    # the join.
    # The columns past the year only widen the moments at which a count
    # moves between two reads of the lengths.
    documents = texts(300, 53, low=2, high=6)
    extra = [f"x{k}" for k in range(6)]
    ds = _morvenic.create(str(tmp_path / "d"), schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25"),
                                                       "year": np.int32, **{name: np.int32 for name in extra}})
    ds["year"].create_index("inverted_index")
    ds.append({"id": np.arange(len(documents), dtype=np.int64), "text": documents,
               "year": (np.arange(len(documents)) % 50 + 1950).astype(np.int32),
               **{name: np.zeros(len(documents), dtype=np.int32) for name in extra}})
    ds.commit("first")
    ds.build_indexes()
    written = list(documents)
    years = list(np.arange(len(documents)) % 50 + 1950)
    lock = threading.Lock()
    errors, wrong = [], []
    deadline = time.monotonic() + 3.0
    whole = ds.query("SELECT *")

    def writer():
        round_ = 0
        while time.monotonic() < deadline or round_ < 3:
            for more in [texts(1, 3000 * round_ + k, low=2, high=6) for k in range(20)]:
                year = 2000 + round_ % 20
                with lock:
                    first = len(written)
                    written.extend(more)
                    years.append(year)
                ds.append({"id": np.array([first], dtype=np.int64), "text": more,
                           "year": np.array([year], dtype=np.int32),
                           **{name: np.zeros(1, dtype=np.int32) for name in extra}})
            ds.commit(f"round {round_}")
            if round_ % 4 == 0:
                ds.build_indexes()
            round_ += 1

    def searcher(query):
        rounds = 0
        while time.monotonic() < deadline or rounds < 3:
            # Many short searches over the growing result, each checked.
            for _ in range(10):
                ids, _scores = query_scores(whole, query)
                with lock:
                    seen = list(written)
                if not ids or any(i >= len(seen) or query not in seen[i].split() for i in ids):
                    wrong.append(("whole", query, ids))
            sources = {"whole": whole, "recent": ds.query("SELECT * WHERE year >= 1960")}
            for name, source in sources.items():
                ids, scores = query_scores(source, query)
                found = source.query(f"SELECT id WHERE CONTAINS(text, '{query}')")
                found = [int(i) for i in found["id"][0:len(found)]]
                latest = source.query("SELECT id, year ORDER BY year DESC LIMIT 5")
                with lock:
                    seen, seen_years = list(written), list(years)
                if not ids:
                    wrong.append((name, query, "no rows"))
                if not found:
                    wrong.append((name, query, "nothing contains it"))
                for i in ids + found:
                    if i >= len(seen) or query not in seen[i].split():
                        wrong.append((name, query, i))
                    elif name == "recent" and seen_years[i] < 1960:
                        wrong.append((name, query, "filtered row", i))
                if scores != sorted(scores, reverse=True):
                    wrong.append((name, query, "order"))
                top = [int(y) for y in latest["year"][0:len(latest)]]
                if len(top) != 5 or top != sorted(top, reverse=True):
                    wrong.append((name, "year", top))
                for i, y in zip([int(i) for i in latest["id"][0:len(latest)]], top):
                    if i >= len(seen_years) or seen_years[i] != y:
                        wrong.append((name, "year row", i, y))
            rounds += 1

    run_writer_and_searchers(writer, searcher, WORDS[:4], errors)
    assert errors == []
    assert wrong == []


def test_searches_over_rows_no_block_covers_while_another_thread_appends_updates_and_commits(tmp_path):
    # No block is built: the searches share the posting map one of them
    # built while the writer changes the rows under them. During the run a
    # search may see the rows before or after a change, so only the ids and
    # the order are checked; once the writer is done, every search equals
    # BM25 computed here. Bounded in time: a hang fails the join.
    documents = texts(2000, 41)
    ds = bm25_dataset(str(tmp_path / "d"), documents, "first")
    rows = list(documents)
    errors, wrong = [], []
    deadline = time.monotonic() + 3.0
    done = threading.Event()

    def writer():
        round_ = 0
        while time.monotonic() < deadline or round_ < 4:
            more = texts(50, 200 + round_)
            ds.append({"id": np.arange(len(rows), len(rows) + len(more), dtype=np.int64), "text": more})
            rows.extend(more)
            at = (round_ * 37) % len(rows)
            ds["text"][at] = "kan pix lon"
            rows[at] = "kan pix lon"
            if round_ % 2 == 1:
                ds.commit(f"round {round_}")
            round_ += 1
        ds.commit("last")
        done.set()

    def searcher(query):
        while not done.is_set():
            ids, scores = query_scores(ds, query)
            if any(i < 0 or i >= len(rows) + 50 for i in ids) or scores != sorted(scores, reverse=True):
                wrong.append((query, ids, scores))

    run_writer_and_searchers(writer, searcher, ["kan", "pix lon", "mes kan"], errors, on_error=done.set)
    assert errors == []
    assert wrong == []
    for query in ["kan", "pix lon", "mes kan"]:
        ids, scores = query_scores(ds, query)
        assert_top_rows(ids, scores, bm25(rows, query))


def test_plain_orders_of_exact_text_and_float_columns_with_nan_equal_numpy(tmp_path):
    # The index hands back texts and floats as the keys to order by: texts
    # byte-wise, NaN after every number in both directions.
    rng = np.random.default_rng(9)
    names = np.array([WORDS[i] for i in rng.integers(0, len(WORDS), 3000)])
    values = rng.standard_normal(3000).astype(np.float32)
    values[rng.integers(0, 3000, 300)] = np.nan
    ds = _morvenic.create(str(tmp_path / "d"), schema={"s": _morvenic.types.Text(index_type="exact_text"),
                                                       "f": np.float32})
    ds["f"].create_index("inverted_index")
    ds.append({"s": list(names), "f": values})
    ds.commit("rows")
    ds.build_indexes()
    finite = np.sort(values[~np.isnan(values)])
    cases = [
        ("ORDER BY s LIMIT 7", "s", list(np.sort(names)[:7])),
        ("ORDER BY s DESC LIMIT 7", "s", list(np.sort(names)[::-1][:7])),
        ("ORDER BY f DESC LIMIT 7", "f", list(finite[::-1][:7])),
        ("ORDER BY f LIMIT 7", "f", list(finite[:7])),
        ("WHERE f != f OR f > 2.5 ORDER BY f DESC LIMIT 400", "f",
         list(np.sort(values[values > 2.5])[::-1]) + [np.nan] * int(np.isnan(values).sum())),
    ]
    for statement, column, expected in cases:
        assert "Index Scan" in str(ds.explain_query(f"SELECT * {statement}")), statement
        result = ds.query(f"SELECT * {statement}")
        got = list(result[column][0:len(result)])
        if column == "f":
            np.testing.assert_array_equal(np.array(got, dtype=np.float32), np.array(expected, dtype=np.float32),
                                          err_msg=statement)
        else:
            assert got == expected, statement
