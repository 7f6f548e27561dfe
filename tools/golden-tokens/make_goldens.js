// Encodes a table of texts with the reference tokenizer implementation
// (@anush008/tokenizers, native bindings of HuggingFace tokenizers) and the
// fixture model's tokenizer.json, and writes the ids (special tokens
// included, cut at 512) to tests/fixtures/embedding-model/golden-tokens.json.
//
// Besides the file as it is, a few variants of it (each a small edit of the
// JSON, named so the C++ test can make the same edit) are encoded over a
// shorter table, to pin down the options the fixture itself does not use.
//
// With --large DIR, encodes the table with DIR/tokenizer.json (the 250,000
// piece vocabulary that make_embedding_fixture.py --large-vocab DIR writes)
// into golden-tokens-large.json instead.
//
// Usage: npm ci && node make_goldens.js [--large DIR] [model-folder]
'use strict';

const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

const args = process.argv.slice(2);
const largeAt = args.indexOf('--large');
const largeDir = largeAt >= 0 ? args.splice(largeAt, 2)[1] : null;
const folder = args[0] || path.join(__dirname, '..', '..', 'tests', 'fixtures', 'embedding-model');
const MAX_TOKENS = 512;

const longText = Array.from({ length: 220 }, (_, i) =>
  i % 2 ? `la relazione numero ${i} è pronta` : `the report number ${i} is ready`).join('; ');

const texts = [
  '',
  ' ',
  '     ',
  'ciao',
  'Ciao mondo',
  'La fattura del mese di marzo è stata pagata il 15 aprile.',
  'The invoice for March was paid on April 15th.',
  'query: fattura marzo',
  'passage: il contratto con il fornitore scade a dicembre',
  'perché città così più',                           // composed accents
  'perche\u0301 citta\u0300 cosi\u0300 piu\u0300',  // decomposed accents
  'Ame\u0301lie e\u0301\u0302 o\u0308\u0301\u0323',  // stacked combining marks
  'naïve café résumé',
  '東京は日本の首都です',
  '中文测试 和 日本語',
  '한국어 텍스트',
  'Привет мир, καλημέρα κόσμε',
  'مرحبا بالعالم',
  'नमस्ते दुनिया',
  'emoji 👍 ok 🎉🎉',
  'family 👨‍👩‍👧 and flag 🇮🇹 and tone 👋🏽',
  'mixed: fattura invoice 請求書 счёт',
  'a\tb\nc\r\nd',
  'ctrl\u0000null\u0007bell\u001bescape\u007fdel',
  'zero\u200bwidth\u200djoiner\ufeffbom',
  'hello     world',
  '  leading and trailing  ',
  'tabs\t\t\tand\n\n\nnewlines',
  'non\u00a0breaking\u2003em\u3000ideographic',
  'ﬁle ﬁnale ﬂusso',
  'ＡＢＣ ｆｕｌｌ ｗｉｄｔｈ １２３',
  'Ａ\u0301 ｅ\u0301',
  '① ㍿ ½ ™ ℃ Ⅻ',
  'ΩΨΦ unknown ΩΨΦ run',
  'UPPER CASE FATTURA',
  '€ 1.250,00 – 3,5% $42',
  "l'acqua dell'anno c'è un'altra",
  'it\'s "quoted" (and) [bracketed] {braced}',
  'special <s> inside </s> text',
  'mask <mask> here and    <mask>',
  'x<unk>y<pad>z',
  '<s>',
  'https://example.org/path?q=1&r=2 mail@example.org',
  longText,
];

// Each variant edits a copy of the parsed tokenizer.json.
const variants = {
  metaspace_add_prefix_space(json) {
    json.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', add_prefix_space: true };
  },
  metaspace_prepend_first(json) {
    json.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true };
  },
  metaspace_prepend_never(json) {
    json.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'never', split: true };
  },
  metaspace_no_split(json) {
    json.pre_tokenizer = { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: false };
  },
  roberta_processing(json) {
    json.post_processor = {
      type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true, add_prefix_space: true,
    };
  },
  replace_string(json) {
    json.normalizer.normalizers.push({ type: 'Replace', pattern: { String: 'at' }, content: 'AT' });
  },
  rstrip_mask(json) {
    const mask = json.added_tokens.find((t) => t.content === '<mask>');
    mask.lstrip = false;
    mask.rstrip = true;
  },
};

const variantTexts = [
  '',
  'Ciao mondo',
  '  leading and trailing  ',
  'special <s> inside </s> text',
  '<s>hello</s>world',
  'mask <mask> here and    <mask>   after',
  'fattura    matematica',
];

async function encodeAll(json, list) {
  const tokenizer = Tokenizer.fromString(JSON.stringify(json));
  tokenizer.setTruncation(MAX_TOKENS);
  const out = [];
  for (const text of list) {
    const encoding = await tokenizer.encode(text, null, { addSpecialTokens: true });
    out.push({ text, ids: encoding.getIds() });
  }
  return out;
}

async function writeLarge() {
  const json = JSON.parse(fs.readFileSync(path.join(largeDir, 'tokenizer.json'), 'utf8'));
  const golden = {
    generator: 'tools/golden-tokens/make_goldens.js --large',
    reference: '@anush008/tokenizers ' + require('@anush008/tokenizers/package.json').version,
    vocab_size: json.model.vocab.length,
    max_tokens: MAX_TOKENS,
    cases: await encodeAll(json, texts),
  };
  const target = path.join(folder, 'golden-tokens-large.json');
  fs.writeFileSync(target, JSON.stringify(golden, null, 1) + '\n');
  console.log(`wrote ${golden.cases.length} cases for ${golden.vocab_size} pieces to ${target}`);
}

async function main() {
  if (largeDir) return writeLarge();
  const base = JSON.parse(fs.readFileSync(path.join(folder, 'tokenizer.json'), 'utf8'));
  const cases = await encodeAll(base, texts);
  const variantCases = {};
  for (const [name, edit] of Object.entries(variants)) {
    const json = structuredClone(base);
    edit(json);
    variantCases[name] = await encodeAll(json, variantTexts);
  }
  const golden = {
    generator: 'tools/golden-tokens/make_goldens.js',
    reference: '@anush008/tokenizers ' + require('@anush008/tokenizers/package.json').version,
    max_tokens: MAX_TOKENS,
    cases,
    variants: variantCases,
  };
  const target = path.join(folder, 'golden-tokens.json');
  fs.writeFileSync(target, JSON.stringify(golden, null, 1) + '\n');
  const longest = Math.max(...cases.map((c) => c.ids.length));
  console.log(`wrote ${cases.length} cases and ${Object.keys(variants).length} variants to ${target}; longest ${longest}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
