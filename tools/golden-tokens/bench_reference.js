// Times the reference implementation on the files tokenizer_bench uses:
// load time of DIR/tokenizer.json and tokens per second over
// DIR/bench-texts.json (whole passages, untruncated, one at a time).
//
// Usage: /usr/bin/python3 tools/make_embedding_fixture.py --large-vocab DIR
//        node tools/golden-tokens/bench_reference.js DIR
'use strict';

const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

async function main() {
  const dir = process.argv[2];
  if (!dir) throw new Error('usage: node bench_reference.js DIR');
  const text = fs.readFileSync(path.join(dir, 'tokenizer.json'), 'utf8');
  const passages = JSON.parse(fs.readFileSync(path.join(dir, 'bench-texts.json'), 'utf8'));

  const loads = [];
  let tokenizer = null;
  for (let i = 0; i < 3; i++) {
    const start = process.hrtime.bigint();
    tokenizer = Tokenizer.fromString(text);
    loads.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  console.log(`load: ${Math.min(...loads).toFixed(1)} ms (best of ${loads.length})`);

  for (const passage of passages) await tokenizer.encode(passage);  // warm up
  let tokens = 0;
  let count = 0;
  const start = process.hrtime.bigint();
  while (Number(process.hrtime.bigint() - start) < 3e9) {
    const encoding = await tokenizer.encode(passages[count++ % passages.length]);
    tokens += encoding.getLength();
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`encode: ${(tokens / seconds).toFixed(0)} tokens/s, ${(1e6 * seconds / count).toFixed(1)} us per passage`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
