"""Office files that attack their reader, made at test time (none is committed): archives
whose members inflate to far more than the file's size, a sheet of millions of rows, a PDF
whose page inflates to gigabytes, a presentation cut before its central directory.

Used by the worker's tests (imported) and by the core's tests and benchmark (run as
`python3 office_fixtures.py KIND PATH [SIZE]`)."""

import importlib.util
import io
import os
import sys
import zipfile
import zlib

GIB = 1 << 30
HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "..", "..", "resources", "office_worker.py")


def _worker():
    spec = importlib.util.spec_from_file_location("office_worker_for_fixtures", WORKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _stream_member(archive, name, head, unit, size, tail=b""):
    """A member of at most `size` bytes: head, then unit repeated whole as often as it fits, then
    tail, written without ever holding it whole."""
    per_block = max(1, (1 << 20) // len(unit))
    units = (size - len(head) - len(tail)) // len(unit)
    with archive.open(name, "w", force_zip64=True) as out:
        out.write(head)
        for start in range(0, units, per_block):
            out.write(unit * min(per_block, units - start))
        out.write(tail)


def _rewrite(source_bytes, path, replaced, extra=None, level=9):
    """Copies a package, member `replaced` (a name or a tuple of names) written by extra(archive)
    in its place."""
    replaced = replaced if isinstance(replaced, tuple) else (replaced,)
    with zipfile.ZipFile(io.BytesIO(source_bytes)) as source, \
            zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as out:
        for info in source.infolist():
            if info.filename not in replaced:
                out.writestr(info.filename, source.read(info.filename))
        extra(out)


def presentation_bytes(slides=({"title": "Bilan", "body": "Chiffres du trimestre"},)):
    worker = _worker()
    package = worker._new_presentation()
    presentation = worker._presentation_part(package)
    layout = worker._new_slide_layout(package, presentation)
    for slide in slides:
        worker._add_slide(package, presentation, layout, slide.get("title"), slide.get("body"))
    return package.to_bytes()


def docx_bomb(path, inflated=GIB):
    """A Word document of about 1 MB whose word/document.xml inflates to `inflated` bytes of
    real paragraphs."""
    import docx
    buffer = io.BytesIO()
    docx.Document().save(buffer)
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as source:
        xml = source.read("word/document.xml")
    head, _, tail = xml.partition(b"<w:body>")
    head += b"<w:body>"
    paragraph = b"<w:p><w:r><w:t>Paragraphe de remplissage.</w:t></w:r></w:p>"
    _rewrite(buffer.getvalue(), path, "word/document.xml",
             lambda out: _stream_member(out, "word/document.xml", head, paragraph, inflated, tail))


def pptx_bomb(path, inflated=GIB):
    """A one-slide presentation of about 1 MB holding a member that nothing refers to and that
    inflates to `inflated` bytes."""
    _rewrite(presentation_bytes(), path, None,
             lambda out: _stream_member(out, "ppt/media/remplissage.bin", b"", b"\0", inflated))


def xlsx_rows(path, rows=1_000_000):
    """A workbook of one sheet of `rows` rows of three numbers."""
    import openpyxl
    workbook = openpyxl.Workbook()
    workbook.active.title = "Données"
    buffer = io.BytesIO()
    workbook.save(buffer)

    def sheet(out):
        with out.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as xml:
            xml.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                      b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                      b'<dimension ref="A1:C%d"/><sheetData>' % rows)
            for start in range(1, rows + 1, 10000):
                xml.write("".join(
                    f'<row r="{n}"><c r="A{n}"><v>{n}</v></c><c r="B{n}"><v>{n % 97}</v></c>'
                    f'<c r="C{n}"><v>{n % 89}</v></c></row>'
                    for n in range(start, min(start + 10000, rows + 1))).encode())
            xml.write(b"</sheetData></worksheet>")
    _rewrite(buffer.getvalue(), path, "xl/worksheets/sheet1.xml", sheet, level=6)


_SHEET_HEAD = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
               b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">')


def _workbook_with(path, sheet, shared=None, level=6):
    """A one-sheet workbook whose sheet (and shared-text table) extra(archive) writes."""
    import openpyxl
    workbook = openpyxl.Workbook()
    workbook.active.title = "Données"
    buffer = io.BytesIO()
    workbook.save(buffer)

    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as source:
        types, rels = source.read("[Content_Types].xml"), source.read("xl/_rels/workbook.xml.rels")
    if shared and b"sharedStrings" not in types:  # listed where the readers look for it
        types = types.replace(b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                              b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
        rels = rels.replace(b"</Relationships>", b'<Relationship Id="rIdTextes" Target="sharedStrings.xml" Type="'
                            b'http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"/>'
                            b"</Relationships>")

    def parts(out):
        out.writestr("[Content_Types].xml", types)
        out.writestr("xl/_rels/workbook.xml.rels", rels)
        sheet(out)
        if shared:
            shared(out)
    replaced = ("xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "[Content_Types].xml",
                "xl/_rels/workbook.xml.rels")
    _rewrite(buffer.getvalue(), path, replaced, parts, level=level)


def xlsx_wide_row(path, inflated=GIB):
    """A workbook of about 1 MB whose sheet is one row of cells inflating to `inflated` bytes."""
    _workbook_with(path, lambda out: _stream_member(
        out, "xl/worksheets/sheet1.xml", _SHEET_HEAD + b"<sheetData><row>", b"<c><v>1</v></c>",
        inflated, b"</row></sheetData></worksheet>"), level=9)


def xlsx_distinct_texts(path, inflated=GIB):
    """A workbook whose shared-text table holds short distinct texts inflating to `inflated`
    bytes: few bytes each in the file, many more once each is a Python text."""
    per = len(b"<si><t>00000000</t></si>")
    count = inflated // per

    def shared(out):
        with out.open("xl/sharedStrings.xml", "w", force_zip64=True) as xml:
            xml.write(b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">')
            for start in range(0, count, 100_000):
                xml.write(b"".join(b"<si><t>%08d</t></si>" % n
                                   for n in range(start, min(start + 100_000, count))))
            xml.write(b"</sst>")
    _workbook_with(path, lambda out: out.writestr(
        "xl/worksheets/sheet1.xml", _SHEET_HEAD + b'<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
        b"</row></sheetData></worksheet>"), shared, level=1)


def xlsx_shared_texts(path, rows=200_000, columns=6, shown_rows=None):
    """An ordinary large export: `rows` rows of `columns` distinct texts of about fifty
    characters, all in the shared-text table (1.2 million texts, about 89 MiB by default), the
    sheet referring to each once; with `shown_rows`, the sheet holds only that many rows, those
    of the table's last texts."""
    count = rows * columns
    first = rows - (shown_rows or rows)

    def shared(out):
        with out.open("xl/sharedStrings.xml", "w", force_zip64=True) as xml:
            xml.write(b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                      b'count="%d" uniqueCount="%d">' % (count, count))
            for start in range(0, count, 60_000):
                xml.write("".join(f"<si><t>Client n°{n:08d} — commande livrée à Lyon, réf. {n % 9973:04d}</t></si>"
                                  for n in range(start, min(start + 60_000, count))).encode())
            xml.write(b"</sst>")

    def sheet(out):
        with out.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as xml:
            xml.write(_SHEET_HEAD + b"<sheetData>")
            for start in range(1, rows - first + 1, 10_000):
                xml.write("".join(
                    f'<row r="{r}">' + "".join(f'<c r="{chr(64 + c)}{r}" t="s"><v>{(first + r - 1) * columns + c - 1}'
                                               f"</v></c>" for c in range(1, columns + 1)) + "</row>"
                    for r in range(start, min(start + 10_000, rows - first + 1))).encode())
            xml.write(b"</sheetData></worksheet>")
    _workbook_with(path, sheet, shared, level=1)


def _write_pdf(path, objects, trailer=b""):
    """A PDF of the given object bodies, numbered from 1 (the first is the catalogue)."""
    out = io.BytesIO()
    out.write(b"%PDF-1.7\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    out.write(b"".join(b"%010d 00000 n \n" % offset for offset in offsets))
    out.write(b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n"
              % (len(objects) + 1, trailer, xref))
    with open(path, "wb") as f:
        f.write(out.getvalue())


def _stream(data, extra=b""):
    return b"<< /Length %d %s>>\nstream\n" % (len(data), extra) + data + b"\nendstream"


_PAGE_TREE = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
              b"/Resources << /Font << /F1 5 0 R >> >> >>"]
_FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def pdf_bomb(path, inflated=GIB):
    """A one-page PDF whose page content inflates to `inflated` bytes of spaces."""
    compressor = zlib.compressobj(9)
    block = b" " * (1 << 20)
    stream = b"".join(compressor.compress(block) for _ in range(inflated // len(block)))
    stream += compressor.flush()
    _write_pdf(path, _PAGE_TREE + [_stream(stream, b"/Filter /FlateDecode "), _FONT])


def _r6_hash(password, salt, udata=b""):
    """The password hash of AES-256 encryption (revision 6)."""
    import hashlib
    from Cryptodome.Cipher import AES
    key, rounds = hashlib.sha256(password + salt + udata).digest(), 0
    while True:
        block = AES.new(key[:16], AES.MODE_CBC, key[16:32]).encrypt((password + key + udata) * 64)
        key = (hashlib.sha256, hashlib.sha384, hashlib.sha512)[sum(block[:16]) % 3](block).digest()
        rounds += 1
        if rounds >= 64 and block[-1] <= rounds - 32:
            return key[:32]


def aes256_pdf(path, text, user_password="", owner_password="proprietaire"):
    """A one-page PDF encrypted with AES-256 (revision 6) the way current writers do it. With an
    empty user password anyone may open it; only the owner password lifts the restrictions."""
    import secrets
    import struct
    from Cryptodome.Cipher import AES
    from Cryptodome.Util.Padding import pad
    key = secrets.token_bytes(32)
    user, owner = user_password.encode(), owner_password.encode()
    user_salts, owner_salts = secrets.token_bytes(16), secrets.token_bytes(16)
    u = _r6_hash(user, user_salts[:8]) + user_salts
    ue = AES.new(_r6_hash(user, user_salts[8:]), AES.MODE_CBC, bytes(16)).encrypt(key)
    o = _r6_hash(owner, owner_salts[:8], u) + owner_salts
    oe = AES.new(_r6_hash(owner, owner_salts[8:], u), AES.MODE_CBC, bytes(16)).encrypt(key)
    permissions = -3904  # neither printing nor copying
    perms = AES.new(key, AES.MODE_ECB).encrypt(struct.pack("<i", permissions) + b"\xff" * 4
                                                 + b"Tadb" + secrets.token_bytes(4))
    content = b"BT /F1 18 Tf 72 720 Td (" + text.encode("cp1252") + b") Tj ET"
    iv = secrets.token_bytes(16)
    encrypted = iv + AES.new(key, AES.MODE_CBC, iv).encrypt(pad(content, 16))
    hexa = lambda data: b"<" + data.hex().encode() + b">"
    encrypt = (b"<< /Filter /Standard /V 5 /R 6 /Length 256 /P %d /EncryptMetadata true "
               b"/CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >> "
               b"/StmF /StdCF /StrF /StdCF /O %s /U %s /OE %s /UE %s /Perms %s >>"
               % (permissions, hexa(o), hexa(u), hexa(oe), hexa(ue), hexa(perms)))
    identifier = hexa(secrets.token_bytes(16))
    _write_pdf(path, _PAGE_TREE + [_stream(encrypted), _FONT, encrypt],
               b"/Encrypt 6 0 R /ID [%s %s] " % (identifier, identifier))


def cut_archive(path, package, stored_name, embedded=None):
    """The package with another package (by default a workbook: the data of a chart) stored as it
    is as its last member, cut right after that member: its central directory is gone, and the
    only end record left in the file is the stored package's own."""
    if embedded is None:
        import openpyxl
        workbook = openpyxl.Workbook()
        workbook.active["A1"] = "chiffre du graphique"
        embedded = io.BytesIO()
        workbook.save(embedded)
    whole = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package)) as source, \
            zipfile.ZipFile(whole, "w", zipfile.ZIP_DEFLATED) as out:
        for info in source.infolist():
            out.writestr(info.filename, source.read(info.filename))
        out.writestr(stored_name, embedded.getvalue(), compress_type=zipfile.ZIP_STORED)
        last = out.infolist()[-1]
    data = whole.getvalue()
    end = data.index(embedded.getvalue(), last.header_offset) + len(embedded.getvalue())
    with open(path, "wb") as f:
        f.write(data[:end])


def cut_presentation(path):
    cut_archive(path, presentation_bytes(), "ppt/embeddings/Microsoft_Excel_Worksheet.xlsx")


def cut_word_document(path):
    """A Word document cut the same way, whose stored last member is another Word document."""
    import docx

    def saved(text):
        document = docx.Document()
        document.add_paragraph(text)
        buffer = io.BytesIO()
        document.save(buffer)
        return buffer
    cut_archive(path, saved("texte du document").getvalue(), "word/embeddings/Document.docx",
                saved("texte du document intégré"))


def plain_document(path, _=None):
    """A small document of the kind its name says: .docx, .pptx or .xlsx."""
    ext = os.path.splitext(path)[1]
    if ext == ".pptx":
        data = presentation_bytes()
    else:
        buffer = io.BytesIO()
        if ext == ".docx":
            import docx
            document = docx.Document()
            document.add_paragraph("Texte du rapport")
            document.save(buffer)
        else:
            import openpyxl
            workbook = openpyxl.Workbook()
            workbook.active.append(["Poste", "Montant"])
            workbook.active.append(["Loyer", 900])
            workbook.save(buffer)
        data = buffer.getvalue()
    with open(path, "wb") as f:
        f.write(data)


def pptx_film(path, size=530 << 20):
    """A one-slide presentation holding a film of `size` bytes stored as it is (no reader inflates
    it), written a mebibyte at a time."""
    with open(path, "wb") as f:
        f.write(presentation_bytes())
    with zipfile.ZipFile(path, "a") as archive:
        info = zipfile.ZipInfo("ppt/media/film.mp4")
        info.compress_type = zipfile.ZIP_STORED
        with archive.open(info, "w", force_zip64=True) as out:
            block = bytes(1 << 20)
            for _ in range(size // len(block)):
                out.write(block)


KINDS = {"docx-bomb": docx_bomb, "pptx-bomb": pptx_bomb, "xlsx-rows": xlsx_rows,
         "xlsx-wide-row": xlsx_wide_row, "xlsx-distinct-texts": xlsx_distinct_texts,
         "xlsx-shared-texts": xlsx_shared_texts, "plain": plain_document, "pptx-film": pptx_film,
         "pdf-bomb": pdf_bomb, "cut-pptx": cut_presentation, "cut-docx": cut_word_document}

if __name__ == "__main__":
    # An optional third argument sets the size: inflated bytes, or rows for "xlsx-rows" and
    # "xlsx-shared-texts".
    KINDS[sys.argv[1]](sys.argv[2], *(int(size) for size in sys.argv[3:4]))
