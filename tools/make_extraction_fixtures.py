#!/usr/bin/python3
"""Writes the text extraction and OCR fixtures into tests/fixtures/extraction/.

Needs: zstd (ZIP entries with method 93 are written by hand, Python's zipfile
has no zstd), pdftoppm from poppler-utils (renders the pages that become
scans) and qpdf (encrypts one PDF). Run from anywhere:

    /usr/bin/python3 tools/make_extraction_fixtures.py

Scans are made the way a scanner would: a text page is rendered to a 1-bit
image and only that image is put into a new PDF, so no text can be extracted.
"""

import bz2
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "extraction")

# ---------------------------------------------------------------- Word files

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def document_xml(body):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<w:document {W_NS}><w:body>{body}<w:sectPr/></w:body></w:document>').encode("utf-8")


CONTENT_TYPES = (b'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                 b'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/>'
                 b'<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                 b'officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = (b'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
        b'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
        b'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')

# Two paragraphs with a tab and a break, then the entity cases and accented
# text; the header part must not reach the text.
WORD_BODY = ('<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>'
             '<w:p><w:r><w:t>C</w:t><w:br/><w:t>D</w:t></w:r></w:p>'
             '<w:p><w:r><w:t xml:space="preserve">&amp;lt; &lt;b&gt; &#169; perché</w:t></w:r></w:p>')
HEADER_XML = document_xml('<w:p><w:r><w:t>header text</w:t></w:r></w:p>')


def put(z, name, data):
    """Adds an entry with a fixed time, so that the fixtures are reproducible."""
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = z.compression
    z.writestr(info, data)


def zip_with(method, path, extra_entries=()):
    with zipfile.ZipFile(path, "w", compression=method) as z:
        put(z, "[Content_Types].xml", CONTENT_TYPES)
        put(z, "_rels/.rels", RELS)
        put(z, "word/document.xml", document_xml(WORD_BODY))
        put(z, "word/header1.xml", HEADER_XML)
        for name, data in extra_entries:
            put(z, name, data)


def zstd_compress(data, level=19):
    return subprocess.run(["zstd", "-q", f"-{level}", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def hand_zip(path, entries):
    """ZIP with entries (name, stored bytes, method, crc, declared size)."""
    out = bytearray()
    central = bytearray()
    for name, stored, method, crc, size in entries:
        name_b = name.encode("utf-8")
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x21, crc, len(stored), size,
                           len(name_b), 0)
        out += name_b + stored
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0x21, crc, len(stored),
                               size, len(name_b), 0, 0, 0, 0, 0, offset)
        central += name_b
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def zstd_entry(name, data, declared_size=None, level=19):
    return (name, zstd_compress(data, level), 93, zlib.crc32(data), len(data) if declared_size is None else declared_size)


def word_fixtures():
    zip_with(zipfile.ZIP_DEFLATED, os.path.join(OUT, "word_deflate.docx"))
    zip_with(zipfile.ZIP_BZIP2, os.path.join(OUT, "word_bzip2.docx"))
    zip_with(zipfile.ZIP_LZMA, os.path.join(OUT, "word_lzma.docx"))
    hand_zip(os.path.join(OUT, "word_zstd.docx"), [
        zstd_entry("[Content_Types].xml", CONTENT_TYPES),
        zstd_entry("word/document.xml", document_xml(WORD_BODY)),
        zstd_entry("word/header1.xml", HEADER_XML),
    ])
    # A package whose main part is missing.
    with zipfile.ZipFile(os.path.join(OUT, "word_no_document.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        put(z, "[Content_Types].xml", CONTENT_TYPES)
        put(z, "word/header1.xml", HEADER_XML)
    # Not an archive at all.
    with open(os.path.join(OUT, "word_plain_text.docx"), "wb") as f:
        f.write(b"This is a plain text file that only carries a .docx name.\n")
    # The main part's compressed data cut short, central directory intact.
    path = os.path.join(OUT, "word_corrupt_entry.docx")
    zip_with(zipfile.ZIP_DEFLATED, path)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    start = data.find(b"word/document.xml") + len("word/document.xml")
    for i in range(start + 4, start + 60):
        data[i] ^= 0x5A
    with open(path, "wb") as f:
        f.write(data)
    # Invalid UTF-8 inside the main part.
    with zipfile.ZipFile(os.path.join(OUT, "word_bad_utf8.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        put(z, "word/document.xml", document_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>").replace(b"x", b"\xff\xfe"))
    # A bomb: 300 MiB of XML from a few kilobytes, declared as 1 KiB.
    bomb = document_xml("<w:p><w:r><w:t>") + b" " * (300 << 20)
    hand_zip(os.path.join(OUT, "word_bomb.docx"), [zstd_entry("word/document.xml", bomb, declared_size=1024, level=3)])
    # The same with bzip2 (method 12): a few hundred bytes that would inflate
    # for seconds before reaching the size cap.
    hand_zip(os.path.join(OUT, "word_bomb_bzip2.docx"),
             [("word/document.xml", bz2.compress(bomb, 9), 12, zlib.crc32(bomb), 1024)])
    # 200,000 nested elements around one word.
    deep = "<w:sdt>" * 200000 + "<w:p><w:r><w:t>deep</w:t></w:r></w:p>" + "</w:sdt>" * 200000
    with zipfile.ZipFile(os.path.join(OUT, "word_deep_nesting.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        put(z, "word/document.xml", document_xml(deep))


# ----------------------------------------------------------------- PDF files


def pdf_bytes(objects):
    """A PDF from object bodies; object 1 must be the catalogue."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return bytes(out)


def stream(dictionary, data):
    return f"<< {dictionary} /Length {len(data)} >>\nstream\n".encode() + data + b"\nendstream"


def pdf_escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def text_pdf(pages, width=595, height=842, size=14, margin=40):
    """Pages of Helvetica text lines; each page is a list of lines."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for lines in pages:
        ops = [f"BT /F1 {size} Tf {size * 1.4:.1f} TL {margin} {height - margin - size} Td"]
        for line in lines:
            ops.append(f"({pdf_escape(line)}) Tj T*")
        ops.append("ET")
        content = "\n".join(ops).encode("cp1252")
        objects.append(stream("", content))
        content_ref = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width} {height}] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content_ref} 0 R >>".encode())
        kids.append(len(objects))
    objects[1] = (f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] "
                  f"/Count {len(kids)} >>").encode()
    return pdf_bytes(objects)


def read_pbm(path):
    with open(path, "rb") as f:
        data = f.read()
    # P4 header: magic, width, height, each followed by white space.
    fields = []
    pos = 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P4"
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def render_pages(pdf, dpi):
    """Each page of a PDF as a 1-bit image (width, height, PBM rows)."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source.pdf")
        with open(source, "wb") as f:
            f.write(pdf)
        subprocess.run(["pdftoppm", "-mono", "-r", str(dpi), source, os.path.join(tmp, "page")], check=True)
        names = sorted(n for n in os.listdir(tmp) if n.startswith("page"))
        return [read_pbm(os.path.join(tmp, n)) for n in names]


def scan_pdf(images, dpi):
    """Image-only PDF: each 1-bit image fills one page at the given dpi."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for width, height, rows in images:
        # PBM 1 is black; with /Decode [1 0] the bits go in unchanged.
        objects.append(stream(f"/Type /XObject /Subtype /Image /Width {width} /Height {height} "
                              f"/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter /FlateDecode",
                              zlib.compress(rows, 9)))
        image_ref = len(objects)
        w_pt = width * 72.0 / dpi
        h_pt = height * 72.0 / dpi
        objects.append(stream("", f"q {w_pt:.2f} 0 0 {h_pt:.2f} 0 0 cm /Im0 Do Q".encode()))
        content_ref = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {w_pt:.2f} {h_pt:.2f}] "
                       f"/Resources << /XObject << /Im0 {image_ref} 0 R >> >> /Contents {content_ref} 0 R >>"
                       .encode())
        kids.append(len(objects))
    objects[1] = (f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] "
                  f"/Count {len(kids)} >>").encode()
    return pdf_bytes(objects)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def alphanumerics(text):
    return sum(1 for c in text if c.isalnum())


ENGLISH = ["The quick brown fox jumps over", "the lazy dog near the river bank.", "Invoice number 4821 is paid."]
ITALIAN = ["Il gatto dorme sul divano rosso", "perché la città è tranquilla.", "La fattura numero 7315 è saldata."]


def pdf_fixtures():
    # Exactly 31 and 32 letters and digits; "Page 1 of 20" alone holds 9.
    text_31 = "Page 1 of 20 - summary of all drafts 2024"
    text_32 = "Page 1 of 20 - summary of all drafts 2024/5"
    assert alphanumerics(text_31) == 31 and alphanumerics(text_32) == 32
    write("text_31_alphanumerics.pdf", text_pdf([[text_31]], width=420, height=120, size=18))
    write("text_32_alphanumerics.pdf", text_pdf([[text_32]], width=420, height=120, size=18))

    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.pdf")
        with open(plain, "wb") as f:
            f.write(text_pdf([ENGLISH + ITALIAN]))
        subprocess.run(["qpdf", "--static-id", "--encrypt", "user-secret", "owner-secret", "256", "--", plain,
                        os.path.join(OUT, "encrypted.pdf")], check=True)

    write("damaged.pdf", b"%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R\n" + bytes(range(256)) * 4)

    dpi = 200
    a5 = dict(width=420, height=595, size=16)
    three = render_pages(text_pdf([ENGLISH, [], ITALIAN], **a5), dpi)
    write("scan_three_pages_blank_middle.pdf", scan_pdf(three, dpi))
    write("scan_italian.pdf", scan_pdf(render_pages(text_pdf([ITALIAN], **a5), dpi)[:1], dpi))
    write("scan_all_blank.pdf", scan_pdf(render_pages(text_pdf([[], []], **a5), dpi), dpi))

    tiny = [[f"Page {n}"] for n in range(1, 121)]
    write("scan_120_tiny_pages.pdf", scan_pdf(render_pages(text_pdf(tiny, width=144, height=60, size=20, margin=12), 150), 150))

    # A full A4 page of body text at a common scanner setting, for timing.
    body = [
        "Quarterly report of the northern warehouse, prepared for the board.",
        "Deliveries rose by twelve percent while returns fell to a new low.",
        "The loading bay was rebuilt in March and reopened two weeks early.",
        "Staff training continued, with forty people completing the course.",
        "Energy use per pallet dropped after the lighting was replaced.",
        "Two forklifts were retired and one electric model was purchased.",
    ]
    lines = (body * 7)[:40]
    write("scan_a4_text.pdf", scan_pdf(render_pages(text_pdf([lines], size=11), 300), 300))


def main():
    os.makedirs(OUT, exist_ok=True)
    word_fixtures()
    pdf_fixtures()
    total = 0
    for name in sorted(os.listdir(OUT)):
        size = os.path.getsize(os.path.join(OUT, name))
        total += size
        print(f"{size:>9}  {name}")
    print(f"{total:>9}  total")


if __name__ == "__main__":
    main()
