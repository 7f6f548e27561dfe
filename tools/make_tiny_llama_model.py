#!/usr/bin/python3
"""Writes a tiny Qwen2 model in GGUF form that the real llama-server loads.

  make_tiny_llama_model.py --llama DIR --out FILE

DIR is the cached llama-server build (tools/llama-server.sh build prints it):
the model is written with that llama.cpp release's own gguf-py and carries its
Qwen2 vocabulary, merges and chat template (ggml-vocab-qwen2.gguf), so the
server tokenizes and formats chats exactly as for the real summary model.

Two layers of width 64 whose weights are all zero, so every position's hidden
state is its token embedding. Every token embeds as the same vector e0 except
the answer word, whose embedding is e0 scaled by 5. After the final RMS norm
every input gives the same direction, and with the output tied to the
embeddings the answer word's logit is 32 above every other token's. The model
therefore says " hello" at every step, never an end-of-text token, and a chat
request runs to its token limit with plain text that the server's chat-format
parser accepts (a random model's stray special tokens make it answer 500).

Needs python3-numpy and python3-yaml (gguf-py imports it). Deterministic.
"""

import argparse
import os
import sys

import numpy as np

ANSWER_WORD = "\u0120hello"  # " hello" in the byte-level vocabulary
N_EMBD = 64
N_LAYER = 2
N_HEAD = 4
N_FF = 128
N_CTX_TRAIN = 4096
ANSWER_SCALE = 5.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--llama", required=True, help="cached llama-server folder (gguf-py, vocabulary)")
    parser.add_argument("--out", required=True, help="GGUF file to write")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.llama, "gguf-py"))
    import gguf  # noqa: E402  (the release's own copy, found only at run time)

    vocab = gguf.GGUFReader(os.path.join(args.llama, "ggml-vocab-qwen2.gguf"))
    tokens = vocab.fields["tokenizer.ggml.tokens"].contents()
    answer = tokens.index(ANSWER_WORD)

    tmp = args.out + ".tmp"
    writer = gguf.GGUFWriter(tmp, arch="qwen2")
    writer.add_name("qz-tiny-qwen2")
    writer.add_context_length(N_CTX_TRAIN)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    for name, field in vocab.fields.items():
        if not name.startswith("tokenizer."):
            continue
        vtype = field.types[0]
        sub = field.types[-1] if vtype == gguf.GGUFValueType.ARRAY else None
        writer.add_key_value(name, field.contents(), vtype, sub)

    embd = np.zeros((len(tokens), N_EMBD), dtype=np.float16)
    embd[:, 0] = 1.0
    embd[answer, 0] = ANSWER_SCALE
    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    square = np.zeros((N_EMBD, N_EMBD), dtype=np.float32)
    for i in range(N_LAYER):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"blk.{i}.{part}.weight", square)
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", np.zeros((N_FF, N_EMBD), dtype=np.float32))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", np.zeros((N_FF, N_EMBD), dtype=np.float32))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", np.zeros((N_EMBD, N_FF), dtype=np.float32))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
