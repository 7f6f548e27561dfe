#!/usr/bin/python3
"""Writes a library of about 10,000 passages for the search benchmarks.

150 long text documents (the most a library indexes), 36,000 to 42,000
words each, are written into a folder and indexed by the program itself: the
command harness chooses the folder and runs a full index job, as a user's
first indexing does. The database it writes is kept as library.sqlite, about
9,750 passages of 700 words (a passage every 600 words); the documents are
dropped. The library is too large to keep in the repository, so it is made
on demand, like the real-size model:

  /usr/bin/python3 tools/make_long_text_library.py

The words mix Italian and English prose with accented words, other scripts
(Greek with a final sigma, Cyrillic, CJK, compatibility forms) and
identifiers (invoice numbers, file names with underscores and extensions,
versions, paths), so that word, identifier and accent searches all find
passages. The passages are embedded with the small test model: the search
reads a stored vector's bytes whatever model made them, so its costs are
those of a library embedded with the real model, and indexing takes a minute
or two instead of hours.

Output folder: --out DIR, else $QZ_LONG_TEXT_LIBRARY_DIR, else
$XDG_CACHE_HOME (or ~/.cache)/quillmere-zaro/long-text-library. Everything is
made in a temporary folder beside it and renamed into place at the end, so a
reader sees either no library or a whole one. An existing library is kept
unless --force is given. Needs a built command-harness (--harness, by default
build/default/bin/command-harness). Deterministic.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURE_MODEL = os.path.join(ROOT, "tests", "fixtures", "embedding-model")
MODEL_FOLDER = "02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q"
MODEL_FILES = ["model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
               "tokenizer_config.json"]

DOCUMENTS = 150
MIN_WORDS, MAX_WORDS = 36000, 42000

PROSE = (
    "il la di e che per un una con non del della dei alle nel sono come anche questo quando "
    "contratto fattura pagamento locazione scadenza cliente fornitore ordine consegna report budget "
    "progetto riunione verbale offerta preventivo garanzia servizio analisi rischio bilancio marzo "
    "aprile maggio giugno ufficio sede accordo importo saldo acconto rata canone proposta richiesta "
    "the of and to in is for on with that this from by at as are was be or "
    "invoice payment contract delivery meeting minutes quarter revenue summary customer supplier "
    "order budget project review deadline office amount balance request proposal schedule team "
    "2023 2024 2025 q1 q2 q3 q4 a e i o l"
).split()
ACCENTED = ["perch\u00e9", "citt\u00e0", "\u00e8", "\u00fcber", "caf\u00e9", "na\u00efve", "Perch\u00e9",
            "CITT\u00c0", "\u00c5ngstr\u00f6m", "fa\u00e7ade", "Caff\u00e8", "perche", "pi\u00f9", "cos\u00ec",
            "Universit\u00e0", "attivit\u00e0"]
OTHER_SCRIPTS = ["\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03cc\u03c2",
                 "\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", "\u041c\u043e\u0441\u043a\u0432\u0430",
                 "\u0434\u0430\u043d\u043d\u044b\u0435", "\u6771\u4eac", "\u30c7\u30fc\u30bf",
                 "\u0130stanbul", "\ufb01nale", "x\u00b2", "\u216b", "\uff21\uff22\uff23\uff11\uff12\uff13",
                 "stra\u00dfe", "STRASSE", "\u01c5emal", "cafe\u0301"]
SEPARATORS = ["  ", "\n", "\n\n", ", ", ". ", " - ", "; ", " (", ") ", "? ", "! ", " \u00a0"]


class Rng:
    """xorshift64*: the same words on every machine and Python version."""

    def __init__(self, seed):
        self.state = seed or 1

    def below(self, n):
        x = self.state
        x ^= x >> 12
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 27
        self.state = x
        return (((x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF) >> 32) % n

    def pick(self, items):
        return items[self.below(len(items))]


def identifier(rng):
    n = rng.below(200)
    kind = rng.below(8)
    if kind == 0:
        return "INV-2024-%03d" % n
    if kind == 1:
        return "inv-2023-%03d" % n
    if kind == 2:
        return rng.pick(["report_final.docx", "budget_2024_q3.xlsx", "verbale_riunione.pdf",
                         "Q3-report.pdf", "offerta_cliente_%d.odt" % n])
    if kind == 3:
        return "v%d.%d.%d" % (rng.below(4), rng.below(10), rng.below(20))
    if kind == 4:
        return rng.pick(["archive/2024/INV-2024-%03d.pdf" % n, "C:\\Users\\Me\\file.txt", "path/to/file.txt"])
    if kind == 5:
        return rng.pick(["abc123", "ABC123", "xabc1234", "x1-zz", "10.0.0.1", "a:b:c", "--dash--"])
    if kind == 6:
        return rng.pick(["caf\u00e9-2024", "CAF\u00c9-2024", "\u039f\u0394\u039f\u03a3-12", "INV 2024"])
    return "PO-%d/%02d" % (2020 + rng.below(6), 1 + rng.below(12))


def word(rng):
    roll = rng.below(100)
    if roll < 74:
        return rng.pick(PROSE)
    if roll < 82:
        return rng.pick(ACCENTED)
    if roll < 88:
        return rng.pick(OTHER_SCRIPTS)
    return identifier(rng)


def document_text(rng, words):
    parts = []
    for k in range(words):
        if k:
            parts.append(" " if rng.below(100) < 85 else rng.pick(SEPARATORS))
        parts.append(word(rng))
    return "".join(parts) + "\n"


def document_path(rng, d):
    name = rng.pick(["INV-2024-%03d.txt", "Q3-Report-%d.txt", "Caff\u00e8 menu %d.txt", "\u039f\u0394\u039f\u03a3 %d.txt",
                     "report_final_%d.txt", "verbale riunione %d.txt", "doc-%d.txt", "notes %d.txt"]) % d
    folder = rng.pick(["archive/2024", "Clienti/Citt\u00e0", "x1-zz/%d" % (d % 7), "work/notes", ""])
    return os.path.join(folder, name) if folder else name


def write_documents(folder):
    rng = Rng(0x9E3779B97F4A7C15)
    for d in range(DOCUMENTS):
        path = os.path.join(folder, document_path(rng, d))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(document_text(rng, MIN_WORDS + rng.below(MAX_WORDS - MIN_WORDS + 1)))


def index(harness, data_dir, documents):
    model_dir = os.path.join(data_dir, "models", "orvandale", MODEL_FOLDER)
    os.makedirs(model_dir)
    for name in MODEL_FILES:
        os.symlink(os.path.join(FIXTURE_MODEL, name), os.path.join(model_dir, name))
    requests = [
        {"command": "set_directory", "args": {"path": documents}},
        {"command": "start_indexing", "args": {}},
        {"wait": "index_idle"},
        {"command": "index_job_status", "args": {}},
    ]
    run = subprocess.run([harness, "--data-dir", data_dir, "--download-base", "http://127.0.0.1:9/unreachable"],
                         input="".join(json.dumps(r) + "\n" for r in requests), capture_output=True, text=True,
                         check=True)
    answers = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    answers = [a for a in answers if "event" not in a]
    status = answers[-1].get("ok") or {}
    if status.get("phase") != "complete" or status.get("indexed_documents") != DOCUMENTS:
        sys.exit("indexing did not complete: %s" % json.dumps(answers)[:2000])
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", help="output folder")
    parser.add_argument("--harness", default=os.path.join(ROOT, "build", "default", "bin", "command-harness"))
    parser.add_argument("--force", action="store_true", help="replace an existing library")
    args = parser.parse_args()

    out = args.out or os.environ.get("QZ_LONG_TEXT_LIBRARY_DIR")
    if not out:
        cache = os.environ.get("XDG_CACHE_HOME")
        cache = cache if cache and cache.startswith("/") else os.path.join(os.path.expanduser("~"), ".cache")
        out = os.path.join(cache, "quillmere-zaro", "long-text-library")
    out = os.path.abspath(out)
    if os.path.isfile(os.path.join(out, "library.sqlite")) and not args.force:
        print("kept %s (--force to replace it)" % out)
        return
    if not os.access(args.harness, os.X_OK):
        sys.exit("no command harness at %s: build first (tools/dev.sh test, or cmake --build --preset default)"
                 % args.harness)

    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".long-text-library-", dir=parent)
    try:
        documents = os.path.join(work, "documents")
        data_dir = os.path.join(work, "data")
        write_documents(documents)
        status = index(args.harness, data_dir, documents)
        database = os.path.join(data_dir, "quillmere-lite.sqlite")
        # Whatever the log still holds goes into the file, which then stands alone.
        with sqlite3.connect(database) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        result = os.path.join(work, "library")
        os.makedirs(result)
        os.rename(database, os.path.join(result, "library.sqlite"))
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(result, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    size = os.path.getsize(os.path.join(out, "library.sqlite"))
    print("wrote %s (library.sqlite: %d documents, %d passages, %.1f MB)"
          % (out, status["indexed_documents"], status["total_chunks"], size / 1e6))


if __name__ == "__main__":
    main()
