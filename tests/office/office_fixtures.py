"""Office files that attack their reader, made at test time (none is committed): archives
whose members inflate to far more than the file's size, a sheet of millions of rows, a PDF
whose page inflates to gigabytes, a presentation cut before its central directory.

Used by the worker's tests (imported) and by the core's tests and benchmark (run as
`python3 office_fixtures.py KIND PATH [SIZE]`)."""

import importlib.util
import io
import os
import re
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


def _edited(source_bytes, path, edits, extra=lambda out: None, level=9):
    """Copies a package with some members replaced (name -> bytes) or left out (name -> None),
    then the members extra(archive) writes."""
    with zipfile.ZipFile(io.BytesIO(source_bytes)) as source, \
            zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as out:
        for info in source.infolist():
            data = edits.get(info.filename, source.read(info.filename))
            if data is not None:
                out.writestr(info.filename, data)
        for name, data in edits.items():
            if data is not None and name not in source.namelist():
                out.writestr(name, data)
        extra(out)


def _saved_workbook():
    import openpyxl
    workbook = openpyxl.Workbook()
    workbook.active.title = "Données"
    workbook.active["A1"] = "texte"
    buffer = io.BytesIO()
    workbook.save(buffer)
    return buffer.getvalue()


_XLSX_BIN_TYPE = b'<Default Extension="bin" ContentType="%s"/></Types>'
_SPOOFED_MEDIA = b"image/png"


def _spaced(archive, name, root, inflated):
    """A member holding one XML root element followed by white space up to `inflated` bytes."""
    _stream_member(archive, name, root, b" " * 1024, inflated)


def xlsx_bin_workbook(path, inflated=600 << 20):
    """A workbook whose workbook part is xl/wb.bin, found by its content type: its root element,
    then white space up to `inflated` bytes."""
    source = _saved_workbook()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        types, workbook = package.read("[Content_Types].xml"), package.read("xl/workbook.xml")
        rels = package.read("xl/_rels/workbook.xml.rels")
    types = types.replace(b'PartName="/xl/workbook.xml"', b'PartName="/xl/wb.bin"')
    _edited(source, path, {"[Content_Types].xml": types, "xl/_rels/wb.bin.rels": rels, "_rels/.rels": None},
            lambda out: (out.writestr("_rels/.rels", _ROOT_RELS % b"xl/wb.bin"),
                         _spaced(out, "xl/wb.bin", workbook, inflated)))


_ROOT_RELS = (b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
              b'<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
              b'relationships/officeDocument" Target="%s"/></Relationships>')


def xlsx_bin_chartsheet(path, inflated=600 << 20, content_type=None):
    """A workbook with a chartsheet xl/chartsheets/sheet1.bin: its root element, then white space
    up to `inflated` bytes; typed as a chartsheet, or as `content_type` for .bin."""
    source = _saved_workbook()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        types, workbook = package.read("[Content_Types].xml"), package.read("xl/workbook.xml")
        rels = package.read("xl/_rels/workbook.xml.rels")
    chartsheet = b"application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml"
    types = types.replace(b"</Types>", (b'<Override PartName="/xl/chartsheets/sheet1.bin" ContentType="%s"/>'
                                        b"</Types>" % chartsheet) if content_type is None
                          else _XLSX_BIN_TYPE % content_type)
    workbook = workbook.replace(b"</sheets>", b'<sheet xmlns:r="http://schemas.openxmlformats.org/officeDocument/'
                                b'2006/relationships" name="Graphique" sheetId="2" r:id="rIdGraphique"/></sheets>')
    rels = rels.replace(b"</Relationships>", b'<Relationship Id="rIdGraphique" Type="http://schemas.openxmlformats'
                        b'.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.bin"/>'
                        b"</Relationships>")
    root = b'<chartsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetPr/></chartsheet>'
    _edited(source, path, {"[Content_Types].xml": types, "xl/workbook.xml": workbook,
                           "xl/_rels/workbook.xml.rels": rels},
            lambda out: _spaced(out, "xl/chartsheets/sheet1.bin", root, inflated))


def pptx_bin_presentation(path, inflated=600 << 20, content_type=None):
    """A presentation whose presentation part is ppt/pres.bin: its root element, then white
    space up to `inflated` bytes."""
    source = presentation_bytes()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        types, presentation = package.read("[Content_Types].xml"), package.read("ppt/presentation.xml")
        rels = package.read("ppt/_rels/presentation.xml.rels")
    main = b"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"
    types = types.replace(b"</Types>", (b'<Override PartName="/ppt/pres.bin" ContentType="%s"/></Types>' % main)
                          if content_type is None else _XLSX_BIN_TYPE % content_type)
    _edited(source, path, {"[Content_Types].xml": types, "ppt/_rels/pres.bin.rels": rels, "_rels/.rels": None},
            lambda out: (out.writestr("_rels/.rels", _ROOT_RELS % b"ppt/pres.bin"),
                         _spaced(out, "ppt/pres.bin", presentation, inflated)))


def xlsx_many_formats(path, count=990_000):
    """A workbook whose stylesheet holds `count` cell formats (Excel holds at most 64,000)."""
    source = _saved_workbook()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        head, end, tail = package.read("xl/styles.xml").partition(b"</cellXfs>")
    cell_format = b'<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0"/>'
    _edited(source, path, {"xl/styles.xml": head + cell_format * count + end + tail})


def xlsx_many_runs(path, runs=12_000_000):
    """A workbook whose one shared text is `runs` formatted runs of two letters."""
    def shared(out):
        _stream_member(out, "xl/sharedStrings.xml",
                       b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si>',
                       b"<r><t>ab</t></r>", 16 * runs + 100, b"</si></sst>")
    _workbook_with(path, lambda out: out.writestr(
        "xl/worksheets/sheet1.xml", _SHEET_HEAD + b'<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
        b"</row></sheetData></worksheet>"), shared, level=9)


def pptx_many_runs(path, inflated=60 << 20):
    """A presentation whose slide holds one paragraph of runs of two letters, `inflated` bytes."""
    source = presentation_bytes()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        slide = package.read("ppt/slides/slide1.xml")
    head, _, tail = slide.partition(b"</a:p>")
    _edited(source, path, {"ppt/slides/slide1.xml": None},
            lambda out: _stream_member(out, "ppt/slides/slide1.xml", head, b"<a:r><a:t>ab</a:t></a:r>",
                                       inflated, b"</a:p>" + tail))


def _saved_document(paragraphs=("Texte du rapport",)):
    import docx
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    buffer = io.BytesIO()
    document.save(buffer)
    return buffer.getvalue()


_W = b'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx_empty_paragraphs_header(path, inflated=60 << 20):
    """A Word document whose one header part is `inflated` bytes of empty paragraphs."""
    source = _saved_document()
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        types, document = package.read("[Content_Types].xml"), package.read("word/document.xml")
        rels = package.read("word/_rels/document.xml.rels")
    types = types.replace(b"</Types>", b'<Override PartName="/word/header1.xml" ContentType="application/vnd.'
                          b'openxmlformats-officedocument.wordprocessingml.header+xml"/></Types>')
    rels = rels.replace(b"</Relationships>", b'<Relationship Id="rIdEntete" Type="http://schemas.openxmlformats.org/'
                        b'officeDocument/2006/relationships/header" Target="header1.xml"/></Relationships>')
    document = re.sub(rb"<w:sectPr( [^>]*)?>", lambda m: m.group(0) + b'<w:headerReference xmlns:r="http://schemas.'
                      b'openxmlformats.org/officeDocument/2006/relationships" w:type="default" r:id="rIdEntete"/>',
                      document, count=1)
    _edited(source, path, {"[Content_Types].xml": types, "word/_rels/document.xml.rels": rels,
                           "word/document.xml": document},
            lambda out: _stream_member(out, "word/header1.xml", b"<w:hdr %s>" % _W, b"<w:p/>", inflated, b"</w:hdr>"))


def docx_table(path, rows=2300, columns=5):
    """A Word document of one paragraph then one table of rows x columns cells, each holding
    "L{row}C{column}"."""
    source = _saved_document(["Tableau"])
    with zipfile.ZipFile(io.BytesIO(source)) as package:
        document = package.read("word/document.xml")
    cell = '<w:tc><w:tcPr><w:tcW w:w="1000" w:type="dxa"/></w:tcPr><w:p><w:r><w:t>L{r}C{c}</w:t></w:r></w:p></w:tc>'
    table = ('<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>'
             + '<w:gridCol w:w="1000"/>' * columns + "</w:tblGrid>"
             + "".join("<w:tr>" + "".join(cell.format(r=r, c=c) for c in range(1, columns + 1)) + "</w:tr>"
                       for r in range(1, rows + 1)) + "</w:tbl>").encode()
    document = document.replace(b"<w:sectPr", table + b"<w:sectPr", 1)
    _edited(source, path, {"word/document.xml": document})


KINDS = {"docx-bomb": docx_bomb, "pptx-bomb": pptx_bomb, "xlsx-rows": xlsx_rows,
         "xlsx-wide-row": xlsx_wide_row, "xlsx-distinct-texts": xlsx_distinct_texts,
         "xlsx-shared-texts": xlsx_shared_texts, "plain": plain_document, "pptx-film": pptx_film,
         "pdf-bomb": pdf_bomb, "cut-pptx": cut_presentation, "cut-docx": cut_word_document,
         "xlsx-bin-workbook": xlsx_bin_workbook, "xlsx-bin-chartsheet": xlsx_bin_chartsheet,
         "pptx-bin-presentation": pptx_bin_presentation, "xlsx-many-runs": xlsx_many_runs,
         "pptx-many-runs": pptx_many_runs, "xlsx-many-formats": xlsx_many_formats, "docx-header": docx_empty_paragraphs_header, "docx-table": docx_table}

if __name__ == "__main__":
    # An optional third argument sets the size: inflated bytes, or rows for "xlsx-rows" and
    # "xlsx-shared-texts".
    KINDS[sys.argv[1]](sys.argv[2], *(int(size) for size in sys.argv[3:4]))
