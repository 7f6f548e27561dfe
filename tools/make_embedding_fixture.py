#!/usr/bin/python3
"""Writes the small stand-in for the multilingual sentence-embedding model.

Default run (no arguments): regenerates tests/fixtures/embedding-model/ with
the five model files (model_optimized.onnx, tokenizer.json, config.json,
special_tokens_map.json, tokenizer_config.json) and reference-embeddings.json.

  --large-vocab DIR   writes only DIR/tokenizer.json: the fixture tokenizer's
                      charsmap and pieces grown to 250,000 pieces, the size of
                      the real model's vocabulary (for loader and speed tests),
                      and DIR/bench-texts.json, passages of 700 words to time.
  --out DIR           writes the model folder somewhere else.

The tokenizer is a real SentencePiece Unigram model trained on a generated
Italian/English corpus with the NMT-NFKC normalisation rules, converted to
tokenizer.json the way XLM-R style tokenizers are: <s> <pad> </s> <unk> at
ids 0..3, SentencePiece's pieces from its id 3 on shifted by one, <mask> last.

The ONNX model looks up a fixed random vector per token (plus a small token
type vector), adds a small share of the attention-masked mean of the
sequence, and projects to 384 floats; so texts sharing words embed close,
padding matters only through the mask, and the output is easy to recompute
with numpy (reference-embeddings.json: mean-pooled over the mask).

Needs python3-onnx, python3-numpy and python3-sentencepiece. Deterministic.
"""

import argparse
import base64
import io
import json
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(ROOT, "tests", "fixtures", "embedding-model")

HIDDEN = 384
TABLE_DIM = 32  # per-token vectors are drawn in 32 dimensions and projected
MIX = 0.05  # share of the masked sequence mean added to every token
VOCAB_TARGET = 1200
LARGE_VOCAB = 250000

ITALIAN = (
    "il la lo gli le un una uno di da in con su per tra fra e o ma se che non più già così "
    "perché però poi anche molto poco sempre mai oggi ieri domani qui là casa città paese "
    "strada piazza scuola università lavoro ufficio documento documenti cartella file ricerca "
    "cercare trovare leggere scrivere aprire chiudere salvare stampare inviare ricevere "
    "fattura fatture contratto contratti preventivo bilancio relazione verbale riunione "
    "progetto progetti cliente clienti fornitore ordine ordini pagamento scadenza importo "
    "prezzo costo totale mese anno settimana giorno lunedì martedì mercoledì giovedì venerdì "
    "sabato domenica gennaio febbraio marzo aprile maggio giugno luglio agosto settembre "
    "ottobre novembre dicembre mattina sera notte acqua vino pane pasta pizza caffè latte "
    "libro libri pagina pagine capitolo storia arte musica medico ospedale farmacia salute "
    "viaggio treno aereo albergo vacanza mare montagna lago fiume isola regione provincia "
    "comune sindaco legge articolo norma diritto tribunale avvocato notaio banca conto "
    "mutuo tasse imposta dichiarazione redditi stipendio busta paga ferie malattia "
    "è sono era erano sarà ha hanno aveva fatto detto visto preso messo arrivato partito "
    "bello bella grande piccolo nuovo vecchio primo ultimo importante necessario possibile "
    "società attività qualità verità felicità virtù caffè tè perciò cioè finché affinché "
    "dell' all' nell' sull' l' un' c'è quest' quell' gnocchi sciopero ghiaccio ciliegia"
).split()

ENGLISH = (
    "the a an of to in on at for with from by and or but if that not more already so "
    "because however then also very little always never today yesterday tomorrow here "
    "there house city country street square school university work office document "
    "documents folder file search find read write open close save print send receive "
    "invoice invoices contract contracts quote budget report minutes meeting project "
    "projects customer customers supplier order orders payment deadline amount price cost "
    "total month year week day monday tuesday wednesday thursday friday saturday sunday "
    "january february march april may june july august september october november december "
    "morning evening night water wine bread pasta pizza coffee milk book books page pages "
    "chapter history art music doctor hospital pharmacy health travel train plane hotel "
    "holiday sea mountain lake river island region province town mayor law article rule "
    "right court lawyer notary bank account mortgage taxes tax return income salary payslip "
    "leave sick is are was were will has have had done said seen taken put arrived left "
    "beautiful big small new old first last important necessary possible quickly slowly "
    "it's don't can't won't i'm you're we've they'll naïve café résumé coöperate"
).split()

NUMBERS = ["2023", "2024", "2025", "1.250,00", "3,5", "42", "100", "7", "15:30", "n.", "€", "$", "%"]
PUNCT = [",", ".", ";", ":", "!", "?", "(", ")", "-", "\"", "/"]

# Texts whose reference embeddings are committed; the runner's output must
# match them within 1e-5 (the last one is cut at 512 tokens).
REFERENCE_TEXTS = [
    "passage: la fattura del mese di marzo è stata pagata",
    "query: fattura marzo",
    "passage: the invoice for march has been paid",
    "query: contract deadline",
    "passage: il contratto con il fornitore scade a dicembre",
    "passage: ricetta della pizza con acqua, pane e vino",
    "query: pizza",
    "passage: " + " ".join(["documento"] + ["relazione della riunione di lunedì"] * 150),
]


def build_corpus(rng):
    lines = []
    words = 0
    while words < 6000:
        language = ITALIAN if rng.random() < 0.5 else ENGLISH
        length = rng.randint(5, 16)
        sentence = []
        for _ in range(length):
            roll = rng.random()
            if roll < 0.06:
                sentence.append(rng.choice(NUMBERS))
            elif roll < 0.12:
                sentence.append(rng.choice(PUNCT))
            else:
                sentence.append(rng.choice(language))
        words += length
        text = " ".join(sentence)
        if rng.random() < 0.3:
            text = text[:1].upper() + text[1:]
        lines.append(text)
    return lines


def train_sentencepiece(lines):
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2 as model_pb2

    if hasattr(spm, "set_random_generator_seed"):
        spm.set_random_generator_seed(20240517)
    buffer = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(lines),
        model_writer=buffer,
        model_type="unigram",
        vocab_size=VOCAB_TARGET,
        hard_vocab_limit=False,
        character_coverage=1.0,
        normalization_rule_name="nmt_nfkc",
        unk_id=0,
        bos_id=1,
        eos_id=2,
        pad_id=-1,
        num_threads=1,
        minloglevel=2,
    )
    blob = buffer.getvalue()
    proto = model_pb2.ModelProto()
    proto.ParseFromString(blob)
    processor = spm.SentencePieceProcessor(model_proto=blob)
    return proto, processor


def special_token(token_id, content, lstrip=False):
    return {
        "id": token_id,
        "content": content,
        "single_word": False,
        "lstrip": lstrip,
        "rstrip": False,
        "normalized": False,
        "special": True,
    }


def tokenizer_json(charsmap, pieces):
    """pieces: [(piece, score)] of the normal pieces, ids from 4 on."""
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[piece, float(score)] for piece, score in pieces]
    mask_id = len(vocab)
    vocab.append(["<mask>", 0.0])
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            special_token(0, "<s>"),
            special_token(1, "<pad>"),
            special_token(2, "</s>"),
            special_token(3, "<unk>"),
            special_token(mask_id, "<mask>", lstrip=True),
        ],
        "normalizer": {
            "type": "Sequence",
            "normalizers": [
                {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
                {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
            ],
        },
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [
                {"SpecialToken": {"id": "<s>", "type_id": 0}},
                {"Sequence": {"id": "A", "type_id": 0}},
                {"SpecialToken": {"id": "</s>", "type_id": 0}},
            ],
            "pair": [
                {"SpecialToken": {"id": "<s>", "type_id": 0}},
                {"Sequence": {"id": "A", "type_id": 0}},
                {"SpecialToken": {"id": "</s>", "type_id": 0}},
                {"SpecialToken": {"id": "</s>", "type_id": 0}},
                {"Sequence": {"id": "B", "type_id": 0}},
                {"SpecialToken": {"id": "</s>", "type_id": 0}},
            ],
            "special_tokens": {
                "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]},
                "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
            },
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


def normal_pieces(proto):
    # SentencePiece's ids 0..2 are <unk> <s> </s>; the rest keep their order.
    return [(p.piece, p.score) for p in proto.pieces[3:]]


def write_json(path, value, compact=False):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        if compact:
            json.dump(value, out, ensure_ascii=False, separators=(",", ":"))
        else:
            json.dump(value, out, ensure_ascii=False, indent=2)
            out.write("\n")


def model_weights(vocab_size):
    rng = np.random.default_rng(1234)
    table = rng.standard_normal((vocab_size, TABLE_DIM)).astype(np.float32)
    types = (0.1 * rng.standard_normal((2, TABLE_DIM))).astype(np.float32)
    projection = (rng.standard_normal((TABLE_DIM, HIDDEN)) / np.sqrt(TABLE_DIM)).astype(np.float32)
    return table, types, projection


def build_onnx(vocab_size, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    table, types, projection = model_weights(vocab_size)
    initializers = [
        numpy_helper.from_array(table, "token_table"),
        numpy_helper.from_array(types, "type_table"),
        numpy_helper.from_array(projection, "projection"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis_seq"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis_last"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(MIX, dtype=np.float32), "mix"),
    ]
    nodes = [
        helper.make_node("Gather", ["token_table", "input_ids"], ["tok"], axis=0),
        helper.make_node("Gather", ["type_table", "token_type_ids"], ["typ"], axis=0),
        helper.make_node("Add", ["tok", "typ"], ["h"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis_last"], ["mask3"]),
        helper.make_node("Mul", ["h", "mask3"], ["h_masked"]),
        helper.make_node("ReduceSum", ["h_masked", "axis_seq"], ["summed"], keepdims=1),
        helper.make_node("ReduceSum", ["mask3", "axis_seq"], ["count"], keepdims=1),
        helper.make_node("Max", ["count", "one"], ["count_safe"]),
        helper.make_node("Div", ["summed", "count_safe"], ["context"]),
        helper.make_node("Mul", ["context", "mix"], ["context_mixed"]),
        helper.make_node("Add", ["h", "context_mixed"], ["h2"]),
        helper.make_node("MatMul", ["h2", "projection"], ["last_hidden_state"]),
    ]
    dims = ["batch", "sequence"]
    graph = helper.make_graph(
        nodes,
        "fixture_sentence_embedding",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, dims),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, dims),
            helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, dims),
        ],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, dims + [HIDDEN])],
        initializers,
    )
    model = helper.make_model(graph, producer_name="quillmere-fixture", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    with open(path, "wb") as out:
        out.write(model.SerializeToString())


def reference_embedding(ids, vocab_size):
    """The model's arithmetic in float32, then mean pooling over the mask."""
    table, types, projection = model_weights(vocab_size)
    ids = np.array(ids, dtype=np.int64)
    h = table[ids] + types[np.zeros_like(ids)]
    context = h.sum(axis=0, dtype=np.float32) / np.float32(max(len(ids), 1))
    h2 = h + context * np.float32(MIX)
    hidden = h2 @ projection
    return hidden.mean(axis=0, dtype=np.float32)


def fixture_ids(processor, text, max_length=512):
    # For ordinary texts SentencePiece's own encoder agrees with the
    # tokenizer.json pipeline (ids shifted by one); it would not for special
    # tokens in the text or blanks at the ends or in runs, which it drops.
    assert text == " ".join(text.split(" ")) and text.strip() == text and "  " not in text and "<" not in text
    pieces = [i + 1 for i in processor.encode(text)]
    pieces = pieces[: max_length - 2]
    return [0] + pieces + [2]


def write_model_config(out, name, vocab_size, layers, intermediate_size=None):
    """config.json, special_tokens_map.json and tokenizer_config.json."""
    config = {
        "_name_or_path": name,
        "architectures": ["BertModel"],
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": "gelu",
        "hidden_size": HIDDEN,
        "max_position_embeddings": 512,
        "model_type": "bert",
        "num_attention_heads": 12,
        "num_hidden_layers": layers,
        "pad_token_id": 1,
        "type_vocab_size": 2,
        "vocab_size": vocab_size,
    }
    if intermediate_size is not None:
        config["intermediate_size"] = intermediate_size
    write_json(os.path.join(out, "config.json"), dict(sorted(config.items())))
    write_json(
        os.path.join(out, "special_tokens_map.json"),
        {
            "bos_token": "<s>",
            "cls_token": "<s>",
            "eos_token": "</s>",
            "mask_token": {"content": "<mask>", "lstrip": True, "normalized": False, "rstrip": False, "single_word": False},
            "pad_token": "<pad>",
            "sep_token": "</s>",
            "unk_token": "<unk>",
        },
    )
    write_json(
        os.path.join(out, "tokenizer_config.json"),
        {
            "bos_token": "<s>",
            "clean_up_tokenization_spaces": True,
            "cls_token": "<s>",
            "eos_token": "</s>",
            "mask_token": "<mask>",
            "model_max_length": 512,
            "pad_token": "<pad>",
            "sep_token": "</s>",
            "tokenizer_class": "XLMRobertaTokenizer",
            "unk_token": "<unk>",
        },
    )


def write_model_folder(out):
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    proto, processor = train_sentencepiece(build_corpus(rng))
    charsmap = proto.normalizer_spec.precompiled_charsmap
    pieces = normal_pieces(proto)
    tokenizer = tokenizer_json(charsmap, pieces)
    vocab_size = len(tokenizer["model"]["vocab"])

    build_onnx(vocab_size, os.path.join(out, "model_optimized.onnx"))
    write_json(os.path.join(out, "tokenizer.json"), tokenizer, compact=True)
    write_model_config(out, "quillmere-fixture-multilingual-minilm", vocab_size, layers=1)

    references = []
    for text in REFERENCE_TEXTS:
        ids = fixture_ids(processor, text)
        vector = reference_embedding(ids, vocab_size)
        references.append({"text": text, "ids": ids, "embedding": [float(x) for x in vector]})
    write_json(
        os.path.join(out, "reference-embeddings.json"),
        {"dimensions": HIDDEN, "pooling": "mean over attention mask, not normalised", "texts": references},
    )


def grown_tokenizer(source, vocab_size, rng):
    """The fixture's charsmap and pieces, grown with made-up pieces until the
    vocabulary holds vocab_size entries (specials included)."""
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as f:
        base = json.load(f)
    charsmap = base64.b64decode(base["normalizer"]["normalizers"][0]["precompiled_charsmap"])
    vocab = base["model"]["vocab"]
    pieces = [(p, s) for p, s in vocab[4:-1]]
    seen = set(p for p, _ in pieces)
    syllables = [
        c + v
        for c in ["", "b", "c", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z", "ch", "gn", "sc", "st", "tr", "th", "sh"]
        for v in ["a", "e", "i", "o", "u", "à", "è", "ì", "ò", "ù", "ai", "ea", "io", "ou"]
    ]
    cjk = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
    cyrillic = [chr(c) for c in range(0x0430, 0x0450)]
    wanted = vocab_size - 5  # <s> <pad> </s> <unk> and <mask>
    while len(pieces) < wanted:
        roll = rng.random()
        if roll < 0.05:
            piece = "".join(rng.choice(cjk) for _ in range(rng.randint(1, 3)))
        elif roll < 0.10:
            piece = "".join(rng.choice(cyrillic) for _ in range(rng.randint(2, 8)))
        else:
            piece = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 5)))
        if rng.random() < 0.6:
            piece = "\u2581" + piece
        if piece in seen:
            continue
        seen.add(piece)
        pieces.append((piece, -rng.uniform(5.0, 16.0)))
    return tokenizer_json(charsmap, pieces)


def write_large_vocab(out, source):
    """The fixture's charsmap with a vocabulary grown to the real model's size."""
    rng = random.Random(250000)
    tokenizer = grown_tokenizer(source, LARGE_VOCAB, rng)
    os.makedirs(out, exist_ok=True)
    write_json(os.path.join(out, "tokenizer.json"), tokenizer, compact=True)
    passages = []
    for _ in range(16):
        words = []
        for _ in range(700):
            roll = rng.random()
            words.append(rng.choice(NUMBERS + PUNCT) if roll < 0.1 else rng.choice(ITALIAN if roll < 0.55 else ENGLISH))
        passages.append("passage: " + " ".join(words))
    write_json(os.path.join(out, "bench-texts.json"), passages)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=DEFAULT_OUT, help="model folder to write")
    parser.add_argument("--large-vocab", metavar="DIR", help="write only DIR/tokenizer.json with 250,000 pieces")
    args = parser.parse_args()
    if args.large_vocab:
        write_large_vocab(args.large_vocab, DEFAULT_OUT)
    else:
        write_model_folder(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
