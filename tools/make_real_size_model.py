#!/usr/bin/python3
"""Writes a random-weight sentence-embedding model of the real model's size.

The model folder holds the five files the runner loads (model_optimized.onnx,
tokenizer.json, config.json, special_tokens_map.json, tokenizer_config.json).
It is too large to keep in the repository, so it is made on demand, for
benchmarks that need the real model's loading and running costs:

  12 transformer layers, hidden size 384, 12 attention heads, intermediate
  size 1536, 512 positions, a vocabulary of 250,002 pieces; weights stored
  as int8 (statically quantised: fixed activation scales, QLinearMatMul for
  every linear layer, the word table gathered in int8), about 118 MB.
  Inputs input_ids, attention_mask and token_type_ids (int64, batch x
  sequence); output last_hidden_state (float, batch x sequence x 384).

The tokenizer is the test fixture's Unigram tokenizer (its charsmap and
trained pieces) grown with made-up pieces to 250,002 entries.

Output folder: --out DIR, else $QZ_REAL_MODEL_DIR, else $XDG_CACHE_HOME (or
~/.cache)/quillmere-zaro/real-size-model. The files are written to a
temporary folder beside it and renamed into place at the end, so a reader
sees either no model or a whole one. An existing complete folder is kept
unless --force is given.

Needs python3-onnx, python3-numpy and python3-sentencepiece (run with
/usr/bin/python3). Deterministic; takes well under a minute.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_embedding_fixture as fixture  # noqa: E402

HIDDEN = fixture.HIDDEN
LAYERS = 12
HEADS = 12
HEAD_DIM = HIDDEN // HEADS
INTERMEDIATE = 1536
POSITIONS = 512
VOCAB = 250002
MODEL_FILES = ["model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"]


def default_dir():
    """The folder bench/real_size_model.h looks in."""
    chosen = os.environ.get("QZ_REAL_MODEL_DIR")
    if chosen:
        return chosen
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not cache.startswith("/"):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "quillmere-zaro", "real-size-model")


class GraphBuilder:
    """Collects nodes and initializers with generated names."""

    def __init__(self, rng):
        from onnx import helper, numpy_helper

        self.helper = helper
        self.numpy_helper = numpy_helper
        self.rng = rng
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def const(self, stem, array):
        name = self.name(stem)
        self.initializers.append(self.numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, stem=None, **attrs):
        out = self.name(stem or op_type.lower())
        self.nodes.append(self.helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def int8_weights(self, shape):
        return self.rng.integers(-127, 128, size=shape, dtype=np.int8)

    def layer_norm(self, x, stem):
        gamma = (1.0 + 0.05 * self.rng.standard_normal(HIDDEN)).astype(np.float32)
        beta = (0.02 * self.rng.standard_normal(HIDDEN)).astype(np.float32)
        return self.op(
            "LayerNormalization",
            [x, self.const(stem + "_gamma", gamma), self.const(stem + "_beta", beta)],
            stem,
            axis=-1,
            epsilon=1e-12,
        )

    def quantize(self, x, scale, zero_point):
        """uint8 activation with a fixed (calibrated) scale."""
        s = self.const("act_scale", np.float32(scale))
        z = self.const("act_zero", np.uint8(zero_point))
        return self.op("QuantizeLinear", [x, s, z], "q"), s, z

    def linear(self, xq, in_dim, out_dim, out_range, stem):
        """QLinearMatMul on an int8 weight, then the float bias. The weight's
        scale keeps the output's spread near one whatever in_dim is."""
        x, x_scale, x_zero = xq
        weight = self.const(stem + "_w", self.int8_weights((in_dim, out_dim)))
        w_scale = self.const(stem + "_w_scale", np.float32(1.0 / (73.3 * np.sqrt(in_dim))))
        w_zero = self.const(stem + "_w_zero", np.int8(0))
        y_scale = self.const(stem + "_y_scale", np.float32(2.0 * out_range / 255.0))
        y_zero = self.const(stem + "_y_zero", np.uint8(128))
        yq = self.op("QLinearMatMul", [x, x_scale, x_zero, weight, w_scale, w_zero, y_scale, y_zero], stem + "_q")
        y = self.op("DequantizeLinear", [yq, y_scale, y_zero], stem + "_dq")
        bias = (0.02 * self.rng.standard_normal(out_dim)).astype(np.float32)
        return self.op("Add", [y, self.const(stem + "_b", bias)], stem)


def build_model(path):
    import onnx
    from onnx import TensorProto, helper

    g = GraphBuilder(np.random.default_rng(118))
    i64 = lambda values: np.array(values, dtype=np.int64)  # noqa: E731

    # Embeddings: the word table stays int8 and only the gathered rows are
    # dequantised; positions and token types are small float tables.
    word_table = g.const("word_table", g.int8_weights((VOCAB, HIDDEN)))
    word_scale = g.const("word_scale", np.float32(1.7 / 127.0))
    word_zero = g.const("word_zero", np.int8(0))
    words_q = g.op("Gather", [word_table, "input_ids"], "words_q", axis=0)
    words = g.op("DequantizeLinear", [words_q, word_scale, word_zero], "words")
    seq_len = g.op("Squeeze", [g.op("Shape", ["input_ids"], "shape", start=1, end=2)], "seq_len")
    positions = g.op("Range", [g.const("zero", i64(0)), seq_len, g.const("one", i64(1))], "positions")
    position_table = (0.1 * g.rng.standard_normal((POSITIONS, HIDDEN))).astype(np.float32)
    pos = g.op("Gather", [g.const("position_table", position_table), positions], "pos", axis=0)
    type_table = (0.1 * g.rng.standard_normal((2, HIDDEN))).astype(np.float32)
    types = g.op("Gather", [g.const("type_table", type_table), "token_type_ids"], "types", axis=0)
    x = g.layer_norm(g.op("Add", [g.op("Add", [words, pos]), types]), "emb_norm")

    # Additive mask: 0 where attended, -10000 on padding, shaped [B, 1, 1, S].
    mask_f = g.op("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    inverted = g.op("Sub", [g.const("one_f", np.float32(1.0)), mask_f])
    additive = g.op("Mul", [inverted, g.const("neg", np.float32(-10000.0))])
    mask4 = g.op("Unsqueeze", [additive, g.const("axes", i64([1, 2]))], "mask4")

    heads_shape = g.const("heads_shape", i64([0, 0, HEADS, HEAD_DIM]))
    merged_shape = g.const("merged_shape", i64([0, 0, HIDDEN]))
    scale = g.const("attn_scale", np.float32(1.0 / np.sqrt(HEAD_DIM)))
    half = g.const("half", np.float32(0.5))
    one = g.const("one_gelu", np.float32(1.0))
    inv_sqrt2 = g.const("inv_sqrt2", np.float32(1.0 / np.sqrt(2.0)))

    for layer in range(LAYERS):
        p = "l%d" % layer
        xq = g.quantize(x, 8.0 / 255.0, 128)
        q = g.linear(xq, HIDDEN, HIDDEN, 6.0, p + "_query")
        k = g.linear(xq, HIDDEN, HIDDEN, 6.0, p + "_key")
        v = g.linear(xq, HIDDEN, HIDDEN, 6.0, p + "_value")
        qh = g.op("Transpose", [g.op("Reshape", [q, heads_shape])], perm=[0, 2, 1, 3])
        kh = g.op("Transpose", [g.op("Reshape", [k, heads_shape])], perm=[0, 2, 3, 1])
        vh = g.op("Transpose", [g.op("Reshape", [v, heads_shape])], perm=[0, 2, 1, 3])
        scores = g.op("Add", [g.op("Mul", [g.op("MatMul", [qh, kh]), scale]), mask4])
        probs = g.op("Softmax", [scores], axis=-1)
        context = g.op("Transpose", [g.op("MatMul", [probs, vh])], perm=[0, 2, 1, 3])
        context = g.op("Reshape", [context, merged_shape])
        attended = g.linear(g.quantize(context, 8.0 / 255.0, 128), HIDDEN, HIDDEN, 6.0, p + "_attn_out")
        x = g.layer_norm(g.op("Add", [attended, x]), p + "_attn_norm")

        up = g.linear(g.quantize(x, 8.0 / 255.0, 128), HIDDEN, INTERMEDIATE, 6.0, p + "_up")
        erf = g.op("Erf", [g.op("Mul", [up, inv_sqrt2])])
        gelu = g.op("Mul", [g.op("Mul", [up, half]), g.op("Add", [erf, one])], "gelu")
        # GELU is never below -0.17: an asymmetric range wastes fewer steps.
        down = g.linear(g.quantize(gelu, 6.0 / 255.0, 10), INTERMEDIATE, HIDDEN, 6.0, p + "_down")
        x = g.layer_norm(g.op("Add", [down, x]), p + "_ffn_norm")

    g.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    dims = ["batch", "sequence"]
    graph = helper.make_graph(
        g.nodes,
        "real_size_sentence_embedding",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, dims),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, dims),
            helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, dims),
        ],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, dims + [HIDDEN])],
        g.initializers,
    )
    model = helper.make_model(graph, producer_name="quillmere-real-size", opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    with open(path, "wb") as out:
        out.write(model.SerializeToString())


def complete(folder):
    return all(os.path.isfile(os.path.join(folder, name)) and os.path.getsize(os.path.join(folder, name)) > 0
               for name in MODEL_FILES)


def write_folder(out):
    tokenizer = fixture.grown_tokenizer(fixture.DEFAULT_OUT, VOCAB, random.Random(250000))
    assert len(tokenizer["model"]["vocab"]) == VOCAB
    fixture.write_json(os.path.join(out, "tokenizer.json"), tokenizer, compact=True)
    fixture.write_model_config(out, "quillmere-real-size-multilingual-minilm", VOCAB, LAYERS, INTERMEDIATE)
    build_model(os.path.join(out, "model_optimized.onnx"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", help="model folder to write (default: %s)" % default_dir())
    parser.add_argument("--force", action="store_true", help="write the model again even when the folder is complete")
    args = parser.parse_args()
    target = os.path.abspath(args.out or default_dir())
    if complete(target) and not args.force:
        print("already there: %s" % target)
        return 0

    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".real-size-model-", dir=parent)
    try:
        write_folder(staging)
        os.chmod(staging, 0o755)
        if os.path.lexists(target):
            # A folder cannot be renamed over a non-empty one: move the old
            # one aside first, then drop it once the new one is in place.
            aside = tempfile.mkdtemp(prefix=".real-size-model-old-", dir=parent)
            os.rename(target, os.path.join(aside, "model"))
            os.rename(staging, target)
            shutil.rmtree(aside)
        else:
            os.rename(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    size = os.path.getsize(os.path.join(target, "model_optimized.onnx"))
    print("wrote %s (model_optimized.onnx: %.1f MB)" % (target, size / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
