"""The office worker script, run the way the program runs it: one process per request,
the request as JSON on standard input, one JSON answer on standard output, progress
lines on standard error. Real libraries, real files, a real LibreOffice and an OCR
stand-in over mutual TLS on 127.0.0.1."""

import concurrent.futures
import datetime
import http.server
import io
import ipaddress
import json
import os
import re
import resource
import shutil
import signal
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

import docx
import openpyxl
import xlwt
from PIL import Image
from pypdf import PdfReader
from reportlab.lib.pagesizes import A4
from reportlab.pdfbase.pdfmetrics import stringWidth
from reportlab.pdfgen import canvas

import office_fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "resources", "office_worker.py")
PYTHON = (os.environ.get("PYTHON") or "").strip() or "/usr/bin/python3"
LIBREOFFICE = shutil.which("libreoffice") or shutil.which("soffice")
CM = 72 / 2.54


class Run:
    def __init__(self, answer, code, stderr):
        self.answer, self.code, self.stderr = answer, code, stderr
        lines = stderr.splitlines()
        self.progress = [l[len("PROGRESS "):] for l in lines if l.startswith("PROGRESS ")]

    @property
    def result(self):
        assert self.answer["ok"], (self.answer, self.stderr)
        return self.answer["result"]

    @property
    def error(self):
        assert not self.answer["ok"], self.answer
        return self.answer["error"]


def worker_env(**extra):
    env = dict(os.environ, PYTHONUTF8="1", PYTHONIOENCODING="utf-8", PYTHONNOUSERSITE="1",
               PYTHONDONTWRITEBYTECODE="1")
    for name in ("AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA", "OCR_CONCURRENCY"):
        env.pop(name, None)
    env.update(extra)
    return env


# Runs its arguments as a child and writes the child's peak resident size (KiB) last on
# standard error: the worker's own peak, whatever the test process ran before.
PEAK_WRAPPER = ("import resource, subprocess, sys\n"
                "code = subprocess.call(sys.argv[1:])\n"
                "sys.stderr.write('\\nPEAK %d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                "sys.exit(code)\n")


def run_worker(request, env=None, preexec_fn=None, timeout=120, measured=False):
    """One worker run; checks the protocol every time: the answer is one UTF-8 JSON line,
    standard error is UTF-8, and the exit code follows the answer. When measured, the run's
    `peak_mib` is the worker's peak resident size."""
    prefix = [PYTHON, "-c", PEAK_WRAPPER] if measured else []
    child = subprocess.run(prefix + [PYTHON, "-u", SCRIPT], input=json.dumps(request).encode(),
                           capture_output=True, env=env or worker_env(), timeout=timeout,
                           preexec_fn=preexec_fn)
    out = child.stdout.decode("utf-8")
    stderr = child.stderr.decode("utf-8")
    assert out.endswith("\n") and out.count("\n") == 1, (out, stderr)
    answer = json.loads(out)
    assert set(answer) == ({"ok", "result"} if answer["ok"] is True else {"ok", "error"}), answer
    assert child.returncode == (0 if answer["ok"] else 1), (child.returncode, answer, stderr)
    peak = None
    if measured:
        stderr, _, line = stderr.rstrip("\n").rpartition("\nPEAK ")
        peak = int(line) / 1024
    run = Run(answer, child.returncode, stderr)
    run.peak_mib = peak
    return run


# ---------------------------------------------------------------------------
# Fixtures


def make_docx(path, paragraphs, table_rows=()):
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    if table_rows:
        table = document.add_table(rows=len(table_rows), cols=len(table_rows[0]))
        for r, row in enumerate(table_rows):
            for c, text in enumerate(row):
                table.cell(r, c).text = text
    document.save(path)


def make_budget_workbook(path):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "Feuil1"
    for row in (["Poste", "Secret", "Montant"], ["Loyer", "x", 900], ["Caché", "y", 1],
                ["Repas", "z", datetime.date(2024, 1, 5)]):
        sheet.append(row)
    sheet["B4"] = 12
    sheet.column_dimensions["B"].hidden = True
    sheet.row_dimensions[3].hidden = True
    hidden = workbook.create_sheet("Archives")
    hidden["A1"] = "ancien"
    hidden.sheet_state = "hidden"
    workbook.active = 0
    workbook.save(path)


def hide_every_sheet(path):
    with zipfile.ZipFile(path) as archive:
        parts = {n: archive.read(n) for n in archive.namelist()}
    parts["xl/workbook.xml"] = re.sub(rb'(<sheet [^>]*)state="visible"', rb'\1state="hidden"',
                                      parts["xl/workbook.xml"])
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in parts.items():
            archive.writestr(name, data)


def make_pdf(path, pages):
    """Each page is a text (drawn as text) or an int n (a scan: one JPEG image n+100 pixels
    wide and no text, written the way scanning software writes it)."""
    from pypdf import PdfWriter
    writer = PdfWriter()
    readers = []  # alive until written: the writer tells its sources apart by their id()
    for page in pages:
        buffer = io.BytesIO()
        if isinstance(page, int):
            Image.new("RGB", (100 + page, 60), (200, 200, 200)).save(buffer, "PDF", resolution=10)
        else:
            drawing = canvas.Canvas(buffer, pagesize=A4)
            for i, line in enumerate(page.split("\n")):
                drawing.drawString(72, 760 - 14 * i, line)
            drawing.save()
        readers.append(PdfReader(io.BytesIO(buffer.getvalue())))
        writer.add_page(readers[-1].pages[0])
    with open(path, "wb") as f:
        writer.write(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def make_png(path, size=(200, 100)):
    Image.new("RGB", size, (255, 0, 0)).save(path)


def pdf_texts(path):
    return [page.extract_text().strip() for page in PdfReader(path).pages]


def image_placements(page):
    """(width, height, x, y) of every image drawn on a page, from its content stream."""
    data = page.get_contents().get_data().decode("latin-1")
    number = r"(-?[\d.]+)"
    return [tuple(float(v) for v in m) for m in
            re.findall(rf"{number} 0 0 {number} {number} {number} cm\s*/\S+ Do", data)]


def write_pptx(path, slides):
    return run_worker({"operation": "write_pptx", "path": path, "slides": slides})


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="office-worker-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


# ---------------------------------------------------------------------------
# Protocol and dispatch


class ProtocolTests(TempDirTest):
    def test_no_compiled_file_is_part_of_the_sources(self):
        # The program embeds every file of resources/: a compiled copy of an older worker would
        # ship with it, unused.
        root = os.path.join(HERE, "..", "..")
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True)
        if listed.returncode != 0:
            self.skipTest("not a git checkout")
        names = listed.stdout.decode("utf-8", "replace").split("\0")
        self.assertEqual([n for n in names if n.endswith(".pyc") or "__pycache__/" in n], [])

    def test_refusals_and_unknown_requests(self):
        make_docx(self.path("a.docx"), ["x"])
        with open(self.path("old.doc"), "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0" + bytes(504))
        no_libreoffice = worker_env(PATH="/nonexistent")
        cases = [
            ({"operation": "frobnicate", "path": self.path("a.docx")}, "operation bureautique inconnue"),
            ({"path": self.path("a.docx")}, "operation bureautique inconnue"),
            ({"operation": "read"}, "path doit être une chaîne non vide"),
            ({"operation": "write_docx", "path": self.path("x.ODT"), "paragraphs": ["a"]},
             "écriture des fichiers OpenDocument (.odt/.ods/.odp) non prise en charge : utilise "
             "plutôt .docx/.xlsx/.pptx — LibreOffice et OpenOffice les ouvrent et les enregistrent "
             "nativement — ou demande à la personne d'exporter le fichier existant dans ce format "
             "avant de le modifier."),
            ({"operation": "write_cell", "path": self.path("x.key")},
             "écriture des fichiers iWork (.pages/.numbers/.key) non prise en charge : aucun outil "
             "ne sait réécrire ce format de façon fiable. Utilise plutôt .docx/.xlsx/.pptx — Pages, "
             "Numbers et Keynote les ouvrent et les enregistrent nativement — ou demande à la "
             "personne d'exporter le fichier existant dans ce format avant de le modifier."),
            ({"operation": "read", "path": self.path("absent.xlsx")}, "format bureautique non reconnu"),
            ({"operation": "index_chunks", "path": self.path("absent.csv")},
             "format bureautique non reconnu"),
            ({"operation": "read", "path": self.path("a.docx") + ".bin"}, "format bureautique non reconnu"),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(run_worker(request).error, error)
        self.assertEqual(
            run_worker({"operation": "read", "path": self.path("old.doc")}, env=no_libreoffice).error,
            "format ancien détecté ; installe LibreOffice pour convertir ce fichier")
        self.assertIn("No such file",
                      run_worker({"operation": "read", "path": self.path("absent.docx")}).error)
        self.assertIn("No such file",
                      run_worker({"operation": "write_cell", "path": self.path("absent.xlsx"),
                                  "cell": "A1", "value": 1}).error)

    def test_libreoffice_command_line_and_its_failures(self):
        make_docx(self.path("a.docx"), ["converti"])
        with open(self.path("old.doc"), "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0" + bytes(504))
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        fake = os.path.join(bin_dir, "libreoffice")
        # Records its arguments, then acts as told: fail loudly, fail silently, produce nothing,
        # or "convert" by copying a real docx where LibreOffice would put it.
        with open(fake, "w") as f:
            f.write(f"""#!/bin/sh
printf '%s\\n' "$@" > {self.path("args")}
case "$(cat {self.path("mode")})" in
  loud) echo "  source file could not be loaded  " >&2; exit 3 ;;
  silent) exit 1 ;;
  nothing) exit 0 ;;
  copy) cp {self.path("a.docx")} "$6/old.docx" ;;
esac
""")
        os.chmod(fake, 0o755)
        env = worker_env(PATH=bin_dir + ":/usr/bin:/bin")
        for mode, expected in (("loud", "source file could not be loaded"),
                               ("silent", "conversion LibreOffice échouée"),
                               ("nothing", "LibreOffice n’a pas produit le fichier converti"),
                               ("copy", "converti")):
            with self.subTest(mode=mode):
                with open(self.path("mode"), "w") as f:
                    f.write(mode)
                run = run_worker({"operation": "read", "path": self.path("old.doc")}, env=env)
                self.assertEqual(run.answer.get("result", run.answer.get("error")), expected)
                with open(self.path("args")) as f:
                    args = f.read().splitlines()
                self.assertRegex(args[0], r"^-env:UserInstallation=file:///.*/agent-office-[^/]+/profile$")
                self.assertEqual(args[1:5], ["--headless", "--convert-to", "docx", "--outdir"])
                # LibreOffice converts a copy of the opened file, named like it, in its own folder.
                work = os.path.dirname(args[0][len("-env:UserInstallation=file://"):])
                self.assertEqual((os.path.dirname(args[5]), args[6]),
                                 (work, os.path.join(work, "source", "old.doc")))

    def test_content_decides_before_the_name(self):
        make_budget_workbook(self.path("budget.docx"))
        self.assertTrue(run_worker({"operation": "read", "path": self.path("budget.docx")})
                        .result.startswith("Feuille « Feuil1 » :\n"))
        make_pdf(self.path("notes.txt"), ["Bonjour le monde"])
        self.assertEqual(run_worker({"operation": "index_chunks", "path": self.path("notes.txt")}).result,
                         [{"unit": "page", "label": "page 1", "text": "Bonjour le monde"}])

    def test_answer_stays_valid_utf8_with_unencodable_characters(self):
        # A lone surrogate in the request (valid JSON) ends up in the error text.
        run = run_worker({"operation": "write_docx", "path": self.path("absent/\udcff.docx"),
                          "paragraphs": ["a"]})
        self.assertIn("absent/", run.error)


# ---------------------------------------------------------------------------
# Reading


class ReadTests(TempDirTest):
    def read(self, name, **extra):
        return run_worker(dict({"operation": "read", "path": self.path(name)}, **extra)).result

    def test_word_paragraphs_then_table_rows(self):
        make_docx(self.path("a.docx"), ["Premier", "", "Second"], [["Nom", "Âge"], ["Léa", "7"]])
        self.assertEqual(self.read("a.docx"), "Premier\nSecond\nNom | Âge\nLéa | 7")
        make_docx(self.path("empty.docx"), [])
        self.assertEqual(self.read("empty.docx"), "(document vide)")

    def test_word_tables_row_by_row(self):
        # Merged cells read as before: a horizontal merge repeats its cell once per column it
        # spans, a vertical one repeats the cell above.
        document = docx.Document()
        table = document.add_table(rows=3, cols=3)
        for r in range(3):
            for c in range(3):
                table.cell(r, c).text = f"{r}{c}"
        table.cell(0, 0).merge(table.cell(0, 1))
        table.cell(1, 2).merge(table.cell(2, 2))
        table.cell(2, 0).add_paragraph("suite")
        document.save(self.path("fusion.docx"))
        self.assertEqual(self.read("fusion.docx"), "00\n01 | 00\n01 | 02\n10 | 11 | 12\n22\n20\nsuite | 21 | 12\n22")
        # 2,300 rows of 5 cells: python-docx rebuilt every cell of the table for each row, and
        # the read outlived the program's idle limit. The last cells are there, and a main part
        # of more than a mebibyte says how far its read has gone.
        office_fixtures.docx_table(self.path("tableau.docx"), rows=2300, columns=5)
        run = run_worker({"operation": "read", "path": self.path("tableau.docx")})
        lines = run.result.split("\n")
        self.assertEqual((len(lines), lines[:2], lines[-1]),
                         (2301, ["Tableau", "L1C1 | L1C2 | L1C3 | L1C4 | L1C5"],
                          "L2300C1 | L2300C2 | L2300C3 | L2300C4 | L2300C5"))
        self.assertIn("lecture, 1/2 Mo", run.progress)
        passages = run_worker({"operation": "index_chunks", "path": self.path("tableau.docx")}).result
        self.assertEqual(passages[-1]["label"], "paragraphes 2281-2301")
        self.assertTrue(passages[-1]["text"].endswith("L2300C5"))
        # A grid of 2,000 columns and one row of 1,000 cells each spanning all of them: two
        # million repeated cells, which python-docx built before giving any row.
        office_fixtures.docx_table(self.path("large.docx"), rows=1, columns=1)
        cell = b'<w:tc><w:tcPr><w:gridSpan w:val="2000"/></w:tcPr><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc>'
        rezip(self.path("large.docx"), [
            (n, re.sub(rb"<w:tblGrid>.*</w:tr>", b"<w:tblGrid>" + b"<w:gridCol/>" * 2000 + b"</w:tblGrid><w:tr>"
                       + cell * 1000 + b"</w:tr>", d) if n == "word/document.xml" else d)
            for n, d in members(self.path("large.docx"))])
        self.assertEqual(run_worker({"operation": "read", "path": self.path("large.docx")}).error,
                         "word/document.xml trop volumineux une fois analysé (un tableau de plus de 1000000 cellules)")

    def test_workbook_hidden_rows_columns_and_sheets(self):
        make_budget_workbook(self.path("b.xlsx"))
        self.assertEqual(self.read("b.xlsx"),
                         "Feuille « Feuil1 » :\nPoste | Montant\nLoyer | 900\nRepas | 2024-01-05 00:00:00")
        self.assertEqual(self.read("b.xlsx", sheet="Archives"), "Feuille « Archives » :\nancien")
        self.assertTrue(self.read("b.xlsx", sheet="Absente").startswith("Feuille « Feuil1 »"))
        hide_every_sheet(self.path("b.xlsx"))
        self.assertEqual(re.findall("Feuille « (.*?) » :", self.read("b.xlsx")), ["Feuil1", "Archives"])

    def test_workbook_dates_and_durations_by_their_cell_formats(self):
        workbook = openpyxl.Workbook()
        values = [(datetime.date(2024, 1, 5), None), (datetime.datetime(2024, 1, 5, 13, 45), None),
                  (datetime.time(8, 30), None), (datetime.timedelta(hours=30), "[h]:mm:ss"), (0.25, "0.00%"),
                  (1234.5, '#,##0.00 "€"'), (45000, "dd/mm/yyyy")]
        for row, (value, number_format) in enumerate(values, 1):
            cell = workbook.active.cell(row=row, column=1, value=value)
            if number_format:
                cell.number_format = number_format
        workbook.save(self.path("formats.xlsx"))
        self.assertEqual(self.read("formats.xlsx"), "Feuille « Sheet » :\n2024-01-05 00:00:00\n2024-01-05 13:45:00\n"
                                                    "08:30:00\n1 day, 6:00:00\n0.25\n1234.5\n2023-03-15 00:00:00")

    def test_old_workbook_every_sheet_with_numbers_as_xlrd_writes_them(self):
        book = xlwt.Workbook()
        first = book.add_sheet("Dépenses")
        first.write(0, 0, "Loyer")
        first.write(0, 1, 12)
        hidden = book.add_sheet("Cachée")
        hidden.write(0, 0, "secret")
        hidden.visibility = 1
        book.save(self.path("old.xls"))
        self.assertEqual(self.read("old.xls"),
                         "Feuille « Dépenses » :\nLoyer | 12.0\n\nFeuille « Cachée » :\nsecret")

    def test_presentation_slide_headers_even_without_text(self):
        write_pptx(self.path("p.pptx"), [{"title": "Bilan", "body": "Ligne 1\nLigne 2"}, {}, {"title": "Fin"}])
        self.assertEqual(self.read("p.pptx"),
                         "Diapositive 1:\nBilan\nLigne 1\nLigne 2\n\nDiapositive 2:\n\n\nDiapositive 3:\nFin")

    def test_pdf_native_text_and_scans_without_the_platform(self):
        # Page 3 places each word on its own line with a one-space line between words.
        make_pdf(self.path("d.pdf"), ["Bonjour\nle monde", 1, "un\n \ndeux\n \ntrois\n\nfin"])
        self.assertEqual(self.read("d.pdf"),
                         "Page 1 :\nBonjour\nle monde\n\nPage 2 : (aucun texte extractible — page "
                         "image/scan ? connexion à la plateforme requise pour l'OCR)\n\n"
                         "Page 3 :\nun deux trois\nfin")
        canvas.Canvas(self.path("none.pdf")).save()
        self.assertEqual(self.read("none.pdf"), "(PDF sans page)")


# ---------------------------------------------------------------------------
# OCR through the platform's /ocr route (mutual TLS, as the program's own client)


def make_pki(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def certificate(subject, key, issuer, issuer_key, ca, san=None):
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if san:
            builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    def save(stem, cert, key):
        paths = (os.path.join(folder, stem + ".crt"), os.path.join(folder, stem + ".key"))
        with open(paths[0], "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(paths[1], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return paths

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate("Test CA", ca_key, "Test CA", ca_key, True)
    server_key, client_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    server = certificate("127.0.0.1", server_key, "Test CA", ca_key, False,
                         [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    client = certificate("poste", client_key, "Test CA", ca_key, False)
    return {"ca": save("ca", ca, ca_key)[0], "server": save("server", server, server_key),
            "client": save("client", client, client_key)}


class OcrStandIn:
    """The platform's /ocr route: answers "scan N" for an image N+100 pixels wide, or fails,
    or finds nothing, as `mode` says. Requires the workstation's client certificate."""

    def __init__(self, pki):
        self.mode, self.delay = "text", 0.0
        self.calls, self.in_flight, self.max_in_flight = [], 0, 0
        self.lock = threading.Lock()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with stand_in.lock:
                    stand_in.calls.append((self.path, dict(self.headers)))
                    stand_in.in_flight += 1
                    stand_in.max_in_flight = max(stand_in.max_in_flight, stand_in.in_flight)
                time.sleep(stand_in.delay)
                with stand_in.lock:
                    stand_in.in_flight -= 1
                    width = Image.open(io.BytesIO(body)).size[0]
                    failing = stand_in.mode == "fail" or (stand_in.mode == "fail-page-2" and width == 102)
                if failing:
                    self.send_response(503)
                    self.end_headers()
                    return
                text = "" if stand_in.mode == "empty" else f"scan {width - 100}"
                payload = json.dumps({"text": text}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 64

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*pki["server"])
        context.load_verify_locations(pki["ca"])
        context.verify_mode = ssl.CERT_REQUIRED
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self, mode="text", delay=0.0):
        self.mode, self.delay, self.calls, self.max_in_flight = mode, delay, [], 0


class OcrTests(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="office-worker-pki-")
        cls.pki = make_pki(cls.pki_dir)
        cls.platform = OcrStandIn(cls.pki)
        cls.env = worker_env(AUTH_PROXY_CERT=cls.pki["client"][0], AUTH_PROXY_KEY=cls.pki["client"][1],
                             AUTH_PROXY_CA=cls.pki["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.platform.server.shutdown()
        cls.platform.server.server_close()
        shutil.rmtree(cls.pki_dir, True)

    def ocr(self, operation, name, mode="text", env=None, **extra):
        self.platform.reset(mode, extra.pop("delay", 0.0))
        request = dict({"operation": operation, "path": self.path(name),
                        "gateway_url": self.platform.url, "auth_token": "jeton-1"}, **extra)
        return run_worker(request, env=env or self.env)

    def test_read_recognises_scanned_pages_through_the_platform(self):
        make_pdf(self.path("d.pdf"), ["Texte natif", 2])
        run = self.ocr("read", "d.pdf")
        self.assertEqual(run.result, "Page 1 :\nTexte natif\n\nPage 2 (texte obtenu par OCR — vérifie "
                                     "les éventuelles erreurs de reconnaissance) :\nscan 2")
        (path, headers), = self.platform.calls
        self.assertEqual((path, headers["Authorization"], headers["Content-Type"], headers["X-Client"]),
                         ("/ocr", "Bearer jeton-1", "application/octet-stream", "desktop"))
        self.assertEqual(run.progress, ["reconnaissance de texte : 0/1 page(s)",
                                        "reconnaissance de texte : 1/1 page(s)"])

    def test_read_says_when_recognition_gave_nothing(self):
        make_pdf(self.path("d.pdf"), ["Texte natif", 2])
        no_client_certificate = worker_env()
        for mode, env in (("fail", None), ("empty", None), ("text", no_client_certificate)):
            with self.subTest(mode=mode, env=env is not None):
                self.assertTrue(self.ocr("read", "d.pdf", mode, env).result.endswith(
                    "Page 2 : (page image/scan, aucun texte reconnu par l'OCR)"))

    def test_index_of_scanned_pdfs(self):
        make_pdf(self.path("mixed.pdf"), ["Un", 2, "Trois"])
        make_pdf(self.path("scans.pdf"), [1, 2, 3, 4, 5])
        no_token = run_worker({"operation": "index_chunks", "path": self.path("mixed.pdf")})
        self.assertEqual([c["label"] for c in no_token.result], ["page 1", "page 3"])
        self.assertEqual(run_worker({"operation": "index_chunks", "path": self.path("scans.pdf")}).error,
                         "PDF scanné (5 page(s) en image, sans texte) : la reconnaissance de texte "
                         "nécessite d'être connecté à la plateforme")
        failed = ("PDF scanné (5 page(s) en image) : la reconnaissance de texte a échoué "
                  "(plateforme injoignable ou service OCR indisponible)")
        self.assertEqual(self.ocr("index_chunks", "scans.pdf", "fail").error, failed)
        self.assertEqual(self.ocr("index_chunks", "scans.pdf", "empty").result, [])
        # One failed page is a failed file: its passages would otherwise never be indexed.
        self.assertEqual(self.ocr("index_chunks", "scans.pdf", "fail-page-2").error, failed)
        run = self.ocr("index_chunks", "scans.pdf")
        self.assertEqual([(c["label"], c["text"]) for c in run.result],
                         [(f"page {n}", f"scan {n}") for n in range(1, 6)])
        self.assertEqual(run.progress[-1], "reconnaissance de texte : 5/5 page(s)")

    def test_ocr_concurrency_is_bounded(self):
        make_pdf(self.path("scans.pdf"), list(range(1, 21)))
        for setting, expected, delay in (("0", 1, 0.03), ("50", 16, 1.0), ("abc", 4, 0.3)):
            with self.subTest(setting=setting):
                env = dict(self.env, OCR_CONCURRENCY=setting)
                run = self.ocr("index_chunks", "scans.pdf", env=env, delay=delay)
                self.assertEqual(len(run.result), 20)
                self.assertEqual(self.platform.max_in_flight, expected)
                self.assertIn("préparation des pages scannées : 20/20", run.progress)


# ---------------------------------------------------------------------------
# Passages for the index


class IndexTests(TempDirTest):
    def index(self, name):
        return run_worker({"operation": "index_chunks", "path": self.path(name)})

    def labels(self, name):
        return [c["label"] for c in self.index(name).result]

    def test_pdf_pages_with_reading_progress(self):
        make_pdf(self.path("long.pdf"), [f"Contenu {n}" for n in range(1, 46)])
        run = self.index("long.pdf")
        self.assertEqual([c["label"] for c in run.result], [f"page {n}" for n in range(1, 46)])
        self.assertEqual(run.progress, ["lecture, page 20/45", "lecture, page 40/45"])

    def test_workbook_sheets(self):
        workbook = openpyxl.Workbook()
        workbook.active.title = "Vide"
        budget = workbook.create_sheet("Budget")
        budget.append(["Loyer", 900])
        budget.append(["Repas", 300])
        workbook.save(self.path("b.xlsx"))
        self.assertEqual(self.index("b.xlsx").result,
                         [{"unit": "sheet", "label": "feuille « Budget »", "text": "Loyer | 900\nRepas | 300"}])

    def test_word_groups_of_forty_items(self):
        make_docx(self.path("long.docx"), [f"Paragraphe {n}" for n in range(1, 85)], [["a", "b"]])
        chunks = self.index("long.docx").result
        self.assertEqual([c["label"] for c in chunks],
                         ["paragraphes 1-40", "paragraphes 41-80", "paragraphes 81-85"])
        self.assertEqual(chunks[2]["text"], "Paragraphe 81\nParagraphe 82\nParagraphe 83\nParagraphe 84\na | b")

    def test_presentation_slides_keep_their_numbers(self):
        write_pptx(self.path("p.pptx"), [{"title": "Un"}, {}, {"title": "Trois", "body": "x"}])
        self.assertEqual(self.index("p.pptx").result,
                         [{"unit": "slide", "label": "diapositive 1", "text": "Un"},
                          {"unit": "slide", "label": "diapositive 3", "text": "Trois\nx"}])

    def test_text_files(self):
        def write(name, data):
            with open(self.path(name), "wb") as f:
                f.write(data)
        lines = [f"ligne {n}" for n in range(1, 131)]
        write("a.md", "\n".join(lines).encode())
        self.assertEqual(self.labels("a.md"), ["lignes 1-60", "lignes 61-120", "lignes 121-130"])
        blank_middle = lines[:60] + [""] * 60 + lines[120:]
        write("b.txt", "\r\n".join(blank_middle).encode())
        self.assertEqual(self.labels("b.txt"), ["lignes 1-60", "lignes 121-130"])
        write("empty.txt", b"")
        self.assertEqual(self.index("empty.txt").result, [])
        write("w.log", "Élève à l'école – 5 €".encode("cp1252"))
        write("bom.csv", "\ufeffa;b\u2028c".encode("utf-8"))
        write("broken.json", b"\xff\x81 ok")
        for name, text in (("w.log", "Élève à l'école – 5 €"), ("bom.csv", "a;b\nc"),
                           ("broken.json", "\ufffd\ufffd ok")):
            with self.subTest(name=name):
                self.assertEqual(self.index(name).result[0]["text"], text)


# ---------------------------------------------------------------------------
# Writing


class WriteTests(TempDirTest):
    def write(self, **request):
        return run_worker(request)

    def test_write_cell(self):
        make_budget_workbook(self.path("b.xlsx"))
        os.chmod(self.path("b.xlsx"), 0o640)
        run = self.write(operation="write_cell", path=self.path("b.xlsx"), sheet="Inexistante",
                         cell="B4", value=15)
        self.assertEqual(run.result, "Feuil1!B4 : 12 → 15")
        self.assertEqual(self.write(operation="write_cell", path=self.path("b.xlsx"), sheet="Archives",
                                    cell="C9", value="=1+1").result, "Archives!C9 : None → =1+1")
        workbook = openpyxl.load_workbook(self.path("b.xlsx"))
        self.assertEqual((workbook["Feuil1"]["B4"].value, workbook["Archives"]["C9"].value), (15, "=1+1"))
        self.assertTrue(workbook["Feuil1"].column_dimensions["B"].hidden)
        self.assertEqual(os.stat(self.path("b.xlsx")).st_mode & 0o777, 0o640)
        self.assertEqual(self.write(operation="write_cell", path=self.path("b.xlsx"), cell=4).error,
                         "cell doit être une référence Excel, par exemple B4")
        self.assertIn("B4:C5", self.write(operation="write_cell", path=self.path("b.xlsx"),
                                          cell="B4:C5", value=1).error)
        book = xlwt.Workbook()
        book.add_sheet("A").write(0, 0, 1)
        book.save(self.path("old.xls"))
        self.assertEqual(self.write(operation="write_cell", path=self.path("old.xls"), cell="A1").error,
                         "écriture des anciens .xls non prise en charge sans conversion LibreOffice")

    def test_write_docx_replaces_the_document(self):
        make_docx(self.path("r.docx"), ["ancien"] * 5)
        run = self.write(operation="write_docx", path=self.path("r.docx"), paragraphs=["Bonjour", 42])
        self.assertEqual(run.result, f"Écrit : {self.path('r.docx')} (2 paragraphe(s))")
        self.assertEqual([p.text for p in docx.Document(self.path("r.docx")).paragraphs], ["Bonjour", "42"])

    def test_write_pptx_new_extended_and_over_an_old_file(self):
        run = write_pptx(self.path("p.pptx"), [{"title": "A", "body": "a"}, {"title": "B"}, {"title": "C"}])
        self.assertEqual(run.result, f"Écrit : {self.path('p.pptx')} (3 diapositive(s) ajoutée(s))")
        write_pptx(self.path("p.pptx"), [{"title": "D", "body": "d1\nd2"}, {"title": "E"}])
        self.assertEqual(run_worker({"operation": "index_chunks", "path": self.path("p.pptx")}).result[3:],
                         [{"unit": "slide", "label": "diapositive 4", "text": "D\nd1\nd2"},
                          {"unit": "slide", "label": "diapositive 5", "text": "E"}])
        with open(self.path("old.ppt"), "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0" + bytes(504))
        write_pptx(self.path("old.ppt"), [{"title": "Neuf"}])
        with zipfile.ZipFile(self.path("old.ppt")) as archive:
            self.assertIn("ppt/slides/slide1.xml", archive.namelist())
            self.assertNotIn("ppt/slides/slide2.xml", archive.namelist())

    def test_write_pdf_creates_then_extends(self):
        make_png(self.path("i.png"))
        long_text = "\n".join(f"ligne {n}" for n in range(1, 201))
        run = self.write(operation="write_pdf", path=self.path("d.pdf"), pages=[long_text])
        self.assertEqual(run.result, f"PDF créé : {self.path('d.pdf')} (1 page(s) ajoutée(s), 4 page(s) au total)")
        run = self.write(operation="write_pdf", path=self.path("d.pdf"),
                         pages=[{"image": self.path("i.png"), "width": 10}])
        self.assertEqual(run.result,
                         f"PDF complété : {self.path('d.pdf')} (1 page(s) ajoutée(s), 5 page(s) au total)")
        pages = PdfReader(self.path("d.pdf")).pages
        self.assertTrue(pdf_texts(self.path("d.pdf"))[0].startswith("ligne 1\nligne 2"))
        (w, h, x, y), = image_placements(pages[4])
        self.assertAlmostEqual(w, 10 * CM, places=1)
        self.assertAlmostEqual(h, 5 * CM, places=1)
        self.assertAlmostEqual(x + w / 2, 595.28 / 2, places=1)
        for pages_arg in (None, [], "texte"):
            with self.subTest(pages=pages_arg):
                self.assertEqual(self.write(operation="write_pdf", path=self.path("e.pdf"), pages=pages_arg).error,
                                 "pages doit être une liste non vide (un texte ou une image par page)")

    def test_write_pdf_keeps_wide_lines_on_the_page(self):
        self.write(operation="write_pdf", path=self.path("w.pdf"), pages=["W" * 95 + "\n" + "mot " * 40])
        lines = pdf_texts(self.path("w.pdf"))[0].split("\n")
        self.assertEqual("".join(lines).count("W"), 95)
        usable = 595.28 - 4 * CM
        self.assertTrue(all(stringWidth(l, "Helvetica", 11) <= usable + 0.01 for l in lines), lines)

    def test_merge_pdf_in_order_even_into_a_source(self):
        for name, count in (("a", 1), ("b", 2), ("c", 3)):
            make_pdf(self.path(name + ".pdf"), [f"{name}{n}" for n in range(1, count + 1)])
        sources = [self.path(n + ".pdf") for n in "abc"]
        run = self.write(operation="merge_pdf", path=self.path("b.pdf"), sources=sources)
        self.assertEqual(run.result, f"PDF fusionné : {self.path('b.pdf')} (3 fichier(s) source, 6 page(s) au total)")
        self.assertEqual(pdf_texts(self.path("b.pdf")), ["a1", "b1", "b2", "c1", "c2", "c3"])
        self.assertEqual(self.write(operation="merge_pdf", path=self.path("m.pdf"), sources=sources[0]).error,
                         "sources doit être une liste non vide de chemins de fichiers PDF")
        self.assertEqual(self.write(operation="merge_pdf", path=self.path("m.pdf"), sources=[sources[0], 0]).error,
                         "sources doit être une liste de chaînes de caractères")

    def test_insert_pdf_image_placement(self):
        make_png(self.path("i.png"), (400, 200))
        page_w, page_h, margin, width = 595.28, 841.89, 1.5 * CM, 4 * CM
        cases = [
            ({}, (width, width / 2, page_w - width - margin, margin)),
            ({"x": 2}, (width, width / 2, 2 * CM, margin)),
            ({"y": 3, "height": 1}, (2 * CM, CM, page_w - 2 * CM - margin, 3 * CM)),
            ({"position": "center"}, (width, width / 2, (page_w - width) / 2, (page_h - width / 2) / 2)),
            ({"position": "top-left", "width": 2}, (2 * CM, CM, margin, page_h - CM - margin)),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                make_pdf(self.path("d.pdf"), ["un", "deux", "trois"])
                run = self.write(operation="insert_pdf_image", path=self.path("d.pdf"),
                                 image=self.path("i.png"), **extra)
                self.assertEqual(run.result, f"Image insérée : {self.path('d.pdf')} (page 3/3)")
                pages = PdfReader(self.path("d.pdf")).pages
                self.assertEqual([image_placements(p) for p in pages[:2]], [[], []])
                (placement,) = image_placements(pages[2])
                for got, want in zip(placement, expected):
                    self.assertAlmostEqual(got, want, places=1)
                self.assertEqual(pdf_texts(self.path("d.pdf")), ["un", "deux", "trois"])

    def test_insert_pdf_image_refusals(self):
        make_png(self.path("i.png"))
        make_pdf(self.path("d.pdf"), ["un", "deux", "trois"])
        make_docx(self.path("a.docx"), ["x"])
        anchors = ("top-left, top-center, top-right, center-left, center, center-right, "
                   "bottom-left, bottom-center, bottom-right")
        cases = [
            ({"path": self.path("a.docx")},
             "insert_pdf_image nécessite un PDF déjà existant (utilise write_pdf pour en créer un)"),
            ({"image": ""}, "image doit être le chemin d'un fichier image (jpg/png)"),
            ({"page": 0}, "page 0 hors limites (ce PDF a 3 page(s))"),
            ({"page": -4}, "page -4 hors limites (ce PDF a 3 page(s))"),
            ({"page": True}, "page doit être un entier (1 = première page, -1 = dernière page)"),
            ({"page": "2"}, "page doit être un entier (1 = première page, -1 = dernière page)"),
            ({"position": "milieu"}, f"position inconnue : 'milieu' (valeurs possibles : {anchors})"),
        ]
        before = read_bytes(self.path("d.pdf"))
        for extra, error in cases:
            with self.subTest(extra=extra):
                request = dict({"operation": "insert_pdf_image", "path": self.path("d.pdf"),
                                "image": self.path("i.png")}, **extra)
                self.assertEqual(run_worker(request).error, error)
        self.assertEqual(read_bytes(self.path("d.pdf")), before)
        run = self.write(operation="insert_pdf_image", path=self.path("d.pdf"), image=self.path("i.png"), page=1)
        self.assertEqual(run.result, f"Image insérée : {self.path('d.pdf')} (page 1/3)")


class ConfinementTests(TempDirTest):
    """Every path of a request is walked down from the project folder ("workdir") without
    following links, and only regular files are opened: the program checked the paths, and a
    link swapped in since then must lead nowhere."""

    def setUp(self):
        super().setUp()
        self.project = self.path("projet")
        self.outside = self.path("dehors")
        os.makedirs(os.path.join(self.project, "d"))
        os.mkdir(self.outside)
        make_docx(os.path.join(self.outside, "a.docx"), ["SECRET"])
        make_pdf(os.path.join(self.outside, "s.pdf"), ["SECRET"])
        make_png(os.path.join(self.outside, "i.png"))
        make_pdf(os.path.join(self.project, "d.pdf"), ["dedans"])

    def request(self, operation, path, **extra):
        return dict({"operation": operation, "path": os.path.join(self.project, path),
                     "workdir": self.project}, **extra)

    def test_a_link_anywhere_on_the_way_is_not_followed(self):
        # d/ is a link to the outside folder now, as if swapped in after the program's check.
        os.rmdir(os.path.join(self.project, "d"))
        os.symlink(self.outside, os.path.join(self.project, "d"))
        os.symlink(os.path.join(self.outside, "a.docx"), os.path.join(self.project, "lien.docx"))
        before = sorted(os.listdir(self.outside))
        cases = [
            (self.request("read", "d/a.docx"), "Not a directory"),
            (self.request("index_chunks", "d/a.docx"), "Not a directory"),
            (self.request("read", "lien.docx"), "Too many levels of symbolic links"),
            (self.request("write_docx", "d/n.docx", paragraphs=["x"]), "Not a directory"),
            (self.request("write_docx", "lien.docx", paragraphs=["x"]), "Too many levels of symbolic links"),
            (self.request("merge_pdf", "m.pdf", sources=[os.path.join(self.project, "d", "s.pdf")]),
             "Not a directory"),
            (self.request("insert_pdf_image", "d.pdf", image=os.path.join(self.project, "d", "i.png")),
             "Not a directory"),
            (self.request("write_pdf", "n.pdf", pages=[{"image": os.path.join(self.project, "d", "i.png")}]),
             "Not a directory"),
            (self.request("read", "../dehors/a.docx"), "Chemin hors du dossier de travail autorisé"),
            (dict(self.request("read", "x"), path=os.path.join(self.outside, "a.docx")),
             "Chemin hors du dossier de travail autorisé"),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertIn(error, run_worker(request).error)
        self.assertEqual(sorted(os.listdir(self.outside)), before)
        self.assertEqual(sorted(os.listdir(self.project)), ["d", "d.pdf", "lien.docx"])

    def test_special_files_are_refused_at_once(self):
        fifo = os.path.join(self.project, "tube.docx")
        os.mkfifo(fifo)
        refused = "fichier spécial refusé : seuls les fichiers ordinaires sont lus et écrits"
        requests = [
            self.request("read", "tube.docx"),
            self.request("index_chunks", "tube.docx"),
            self.request("write_docx", "tube.docx", paragraphs=["x"]),
            self.request("merge_pdf", "m.pdf", sources=[fifo]),
            {"operation": "read", "path": "/dev/null"},
        ]
        for request in requests:
            with self.subTest(request=request):
                # Opened for reading, a FIFO without a writer blocks: the time-out would end it.
                self.assertEqual(run_worker(request, timeout=30).error, refused)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_writes_go_through_the_opened_folder_and_leave_no_temporary_file(self):
        run = run_worker(self.request("write_docx", "d/r.docx", paragraphs=["un"]))
        self.assertEqual(run.result, f"Écrit : {os.path.join(self.project, 'd', 'r.docx')} (1 paragraphe(s))")
        run = run_worker(self.request("merge_pdf", "d/m.pdf", sources=[os.path.join(self.project, "d.pdf")] * 2))
        self.assertTrue(run.result.startswith("PDF fusionné"), run.answer)
        self.assertEqual(sorted(os.listdir(os.path.join(self.project, "d"))), ["m.pdf", "r.docx"])
        self.assertEqual(run_worker(self.request("read", "d/r.docx")).result, "un")


class FailedSaveTests(TempDirTest):
    """A save that fails half-way (here: the file-size limit is reached while the new file is
    written) leaves the user's document exactly as it was, and no temporary file behind."""

    @staticmethod
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    def contents(self):
        return {name: read_bytes(self.path(name)) for name in os.listdir(self.dir)}

    def test_original_intact_after_a_failed_save(self):
        make_budget_workbook(self.path("b.xlsx"))
        make_pdf(self.path("d.pdf"), ["un", "deux"])
        make_png(self.path("i.png"))
        write_pptx(self.path("p.pptx"), [{"title": "A"}])
        cases = [
            {"operation": "write_cell", "path": self.path("b.xlsx"), "cell": "A1", "value": "x"},
            {"operation": "insert_pdf_image", "path": self.path("d.pdf"), "image": self.path("i.png")},
            {"operation": "write_pdf", "path": self.path("d.pdf"), "pages": ["texte " * 400]},
            {"operation": "merge_pdf", "path": self.path("d.pdf"), "sources": [self.path("d.pdf")] * 3},
            {"operation": "write_pptx", "path": self.path("p.pptx"), "slides": [{"title": "B"}]},
        ]
        for request in cases:
            with self.subTest(operation=request["operation"]):
                before = self.contents()
                run = run_worker(request, preexec_fn=self.limit_file_size)
                self.assertIn("File too large", run.error)
                after = self.contents()
                self.assertEqual(after, before)


# ---------------------------------------------------------------------------
# Documents that attack their reader: bombs, cut archives, encrypted PDFs


def limit_memory(limit):
    """A preexec_fn that caps the worker's address space, as the program does (at 2 GiB)."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def rezip(path, members, comment=b""):
    """Writes an archive of the given (name, bytes) members."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            archive.writestr(name, data)
        archive.comment = comment


def members(path):
    with zipfile.ZipFile(path) as archive:
        return [(name, archive.read(name)) for name in archive.namelist()]


def shared_strings_bomb(path, inflated):
    make_budget_workbook(path)
    parts = members(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in parts:
            if name != "xl/sharedStrings.xml":
                archive.writestr(name, data)
        office_fixtures._stream_member(archive, "xl/sharedStrings.xml", b"<sst>", b"<si><t>x</t></si>",
                                       inflated, b"</sst>")


class HostileDocumentTests(TempDirTest):
    def test_archives_that_would_inflate_too_far_are_refused_before_reading(self):
        # Read under a memory cap, so that a reader that inflated them would fail otherwise.
        office_fixtures.docx_bomb(self.path("bombe.docx"), inflated=100 << 20)
        office_fixtures.pptx_bomb(self.path("bombe.pptx"), inflated=520 << 20)
        shared_strings_bomb(self.path("bombe.xlsx"), inflated=65 << 20)
        total = "contenu de l’archive trop volumineux une fois décompressé (521 Mo, au plus 512 Mo)"
        cases = [
            ({"operation": "read", "path": self.path("bombe.docx")},
             "word/document.xml trop volumineux une fois décompressé (100 Mo, au plus 64 Mo)"),
            ({"operation": "index_chunks", "path": self.path("bombe.docx")},
             "word/document.xml trop volumineux une fois décompressé (100 Mo, au plus 64 Mo)"),
            # A write copies every member, the film nothing reads included.
            ({"operation": "write_pptx", "path": self.path("bombe.pptx"), "slides": [{"title": "A"}]},
             total),
            ({"operation": "write_cell", "path": self.path("bombe.xlsx"), "cell": "A1", "value": 1},
             "xl/sharedStrings.xml trop volumineux une fois décompressé (65 Mo, au plus 64 Mo)"),
        ]
        before = {name: read_bytes(self.path(name)) for name in os.listdir(self.dir)}
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(run_worker(request, preexec_fn=limit_memory(1 << 30)).error, error)
        self.assertEqual({name: read_bytes(self.path(name)) for name in os.listdir(self.dir)}, before)

    def test_members_no_reader_inflates_stay_packed_and_uncounted(self):
        # A film that nothing in the slides needs stays packed, and counts in no bound: the
        # slides read in 400 MiB though the film alone is past the total of 512 MiB.
        write_pptx(self.path("p.pptx"), [{"title": "Bilan", "body": "Chiffres"}])
        make_docx(self.path("d.docx"), ["Texte du rapport"])
        make_budget_workbook(self.path("c.xlsx"))
        # In the Word document the film is a related part, which python-docx would load.
        rezip(self.path("d.docx"), [
            (n, d.replace(b"</Types>", b'<Default Extension="mp4" ContentType="video/mp4"/></Types>')
             .replace(b"</Relationships>", b'<Relationship Id="rIdFilm" Target="media/film.mp4" Type="http://'
                      b'schemas.openxmlformats.org/officeDocument/2006/relationships/video"/></Relationships>'
                      if n == "word/_rels/document.xml.rels" else b"</Relationships>"))
            for n, d in members(self.path("d.docx"))])
        for name, folder in (("p.pptx", "ppt"), ("d.docx", "word"), ("c.xlsx", "xl")):
            with zipfile.ZipFile(self.path(name), "a", zipfile.ZIP_DEFLATED) as archive:
                office_fixtures._stream_member(archive, folder + "/media/film.mp4", b"", b"\0", 530 << 20)
        for name, text in (("p.pptx", "Diapositive 1:\nBilan\nChiffres"), ("d.docx", "Texte du rapport"),
                           ("c.xlsx", "Feuille « Feuil1 » :\nPoste | Montant\nLoyer | 900\nRepas | "
                                      "2024-01-05 00:00:00")):
            with self.subTest(name=name):
                run = run_worker({"operation": "read", "path": self.path(name)},
                                 preexec_fn=limit_memory(400 << 20))
                self.assertEqual(run.result, text)

    def test_a_large_sheet_is_read_row_by_row_up_to_the_text_limit(self):
        office_fixtures.xlsx_rows(self.path("lignes.xlsx"), rows=300_000)
        note = "[… classeur tronqué : lecture arrêtée après 2000000 caractères]"
        # The whole sheet held at once takes about 450 MiB.
        text = run_worker({"operation": "read", "path": self.path("lignes.xlsx")},
                          preexec_fn=limit_memory(300 << 20)).result
        header, *rows, last = text.split("\n")
        self.assertEqual((header, rows[:2], last), ("Feuille « Données » :", ["1 | 1 | 1", "2 | 2 | 2"], note))
        self.assertEqual(rows[-1], f"{len(rows)} | {len(rows) % 97} | {len(rows) % 89}")
        self.assertLessEqual(len("\n".join(rows)) + 1, 2_000_000)
        self.assertGreater(len("\n".join(rows + [f"{len(rows) + 1} | 0 | 0"])) + 1, 2_000_000)
        passages = run_worker({"operation": "index_chunks", "path": self.path("lignes.xlsx")}).result
        self.assertEqual([(p["label"], p["text"]) for p in passages],
                         [("feuille « Données »", "\n".join(rows + [note]))])

        # The limit counts the whole workbook: the sheets after it are not read.
        workbook = openpyxl.Workbook()
        workbook.active.title = "Grande"
        for n in range(1, 45_001):
            workbook.active.append(["x" * 40, n])
        workbook.create_sheet("Suivante")["A1"] = "jamais lue"
        workbook.save(self.path("deux.xlsx"))
        blocks = re.findall("Feuille « (.*?) » :", self.read_text("deux.xlsx"))
        self.assertEqual(blocks, ["Grande"])

    def read_text(self, name):
        return run_worker({"operation": "read", "path": self.path(name)}).result

    def test_worksheets_and_shared_texts_are_read_piece_by_piece(self):
        # One row of 2.8 million cells: openpyxl held them all at once (about 900 MiB).
        office_fixtures.xlsx_wide_row(self.path("large.xlsx"), inflated=40 << 20)
        rows = run_worker({"operation": "read", "path": self.path("large.xlsx")},
                          preexec_fn=limit_memory(500 << 20)).result.split("\n")
        self.assertEqual(rows[0], "Feuille « Données » :")
        self.assertEqual(rows[1], " | ".join(["1"] * 16384))  # no sheet has more columns
        # Past the memory their texts would take, shared texts are refused; within it they read.
        worker = office_fixtures._worker()
        worker.SHARED_TEXTS_MEMORY_LIMIT = 1 << 20
        table = lambda count: (
            b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            b"<si><t>un</t></si><si><r><t>deux</t></r><r><t> mots</t></r><rPh><t>lecture</t></rPh></si>"
            + b"".join(b"<si><t>%08d</t></si>" % n for n in range(count)) + b"</sst>")
        with self.assertRaisesRegex(worker.OfficeError, "^xl/sharedStrings.xml trop volumineux : ses textes "
                                                        "prendraient plus de 1 Mo de mémoire$"):
            worker._shared_texts(io.BytesIO(table(20_000)), "xl/sharedStrings.xml")
        texts = worker._shared_texts(io.BytesIO(table(10)), "xl/sharedStrings.xml")
        self.assertEqual(texts[:3], ["un", "deux mots", "00000000"])
        # A hidden-column range past the last column costs no more than the sheet's columns.
        self.assertEqual(len(worker._hidden_columns({"1": {"min": "2", "max": "2000000000", "hidden": "1"}})),
                         16383)

    def test_a_large_ordinary_workbook_reads(self):
        # 900,000 distinct shared texts (67 MiB, past the bound of a part parsed whole), the
        # sheet showing the last thousand rows' texts: its last row reads.
        office_fixtures.xlsx_shared_texts(self.path("export.xlsx"), rows=150_000, columns=6, shown_rows=1_000)
        text = run_worker({"operation": "read", "path": self.path("export.xlsx")},
                          preexec_fn=limit_memory(1 << 30)).result
        self.assertTrue(text.endswith("\nClient n°00899994 — commande livrée à Lyon, réf. 2424 | Client n°00899995"
                                      " — commande livrée à Lyon, réf. 2425 | Client n°00899996 — commande livrée à "
                                      "Lyon, réf. 2426 | Client n°00899997 — commande livrée à Lyon, réf. 2427 | "
                                      "Client n°00899998 — commande livrée à Lyon, réf. 2428 | Client n°00899999 — "
                                      "commande livrée à Lyon, réf. 2429"), text[-400:])
        self.assertEqual(text.count("\n"), 1_000)

    def test_whole_archives_with_bytes_after_their_end_read(self):
        make_docx(self.path("a.docx"), ["Texte du rapport"], [["A", "B"]])
        write_pptx(self.path("a.pptx"), [{"title": "Bilan", "body": "Chiffres"}])
        make_budget_workbook(self.path("a.xlsx"))
        for name in ("a.docx", "a.pptx", "a.xlsx"):
            with self.subTest(name=name):
                expected = self.read_text(name)
                stem, ext = os.path.splitext(name)
                for variant, data in (("lf", read_bytes(self.path(name)) + b"\n"),
                                      ("crlf", read_bytes(self.path(name)) + b"\r\n\0\0")):
                    with open(self.path(f"{stem}-{variant}{ext}"), "wb") as f:
                        f.write(data)
                    self.assertEqual(self.read_text(f"{stem}-{variant}{ext}"), expected)
                    self.assertEqual(run_worker({"operation": "index_chunks",
                                                 "path": self.path(f"{stem}-{variant}{ext}")}).result,
                                     run_worker({"operation": "index_chunks", "path": self.path(name)}).result)
        # Junk before the archive still reads, as zipfile finds the archive after it.
        with open(self.path("avant.docx"), "wb") as f:
            f.write(b"#!/bin/sh\n" + read_bytes(self.path("a.docx")))
        self.assertEqual(self.read_text("avant.docx"), self.read_text("a.docx"))
        # A workbook cut before its directory is damaged, not of an unknown format.
        data = read_bytes(self.path("a.xlsx"))
        with open(self.path("coupe.xlsx"), "wb") as f:
            f.write(data[:len(data) * 2 // 3])
        self.assertEqual(run_worker({"operation": "read", "path": self.path("coupe.xlsx")}).error,
                         "document endommagé : archive ZIP incomplète ou tronquée")

    def test_errors_name_the_file_as_the_user_knows_it(self):
        # python-docx quotes the path it opened: a macro-enabled document is not one it reads.
        os.mkdir(self.path("Rapports"))
        make_docx(self.path("Rapports/modele.docm"), ["Texte"])
        rezip(self.path("Rapports/modele.docm"),
              [(n, d.replace(b"document.main+xml", b"document.macroEnabled.main+xml"))
               for n, d in members(self.path("Rapports/modele.docm"))])
        error = run_worker({"operation": "read", "path": self.path("Rapports/modele.docm"),
                            "workdir": self.dir}).error
        self.assertNotIn("/proc/self/fd", error)
        self.assertIn("'Rapports/modele.docm'", error)

    def test_words_inside_a_link_are_read_with_their_paragraph(self):
        from docx.oxml.ns import qn
        from docx.oxml import OxmlElement
        document = docx.Document()
        paragraph = document.add_paragraph("Voir le ")
        link = OxmlElement("w:hyperlink")
        link.set(qn("r:id"), document.part.relate_to("https://exemple.fr", docx.opc.constants.
                                                     RELATIONSHIP_TYPE.HYPERLINK, is_external=True))
        link.append(paragraph.add_run("site exemple")._r)
        paragraph._p.append(link)
        paragraph.add_run(" pour les détails.")
        cell = document.add_table(rows=1, cols=1).cell(0, 0)
        cell_link = OxmlElement("w:hyperlink")
        cell_link.append(cell.paragraphs[0].add_run("lien en cellule")._r)
        cell.paragraphs[0]._p.append(cell_link)
        document.save(self.path("lien.docx"))
        expected = "Voir le site exemple pour les détails.\nlien en cellule"
        self.assertEqual(self.read_text("lien.docx"), expected)
        self.assertEqual(run_worker({"operation": "index_chunks", "path": self.path("lien.docx")}).result,
                         [{"unit": "paragraphs", "label": "paragraphes 1-2", "text": expected}])

    def test_encrypted_pdfs(self):
        office_fixtures.aes256_pdf(self.path("protege.pdf"), "Texte protégé")
        office_fixtures.aes256_pdf(self.path("secret.pdf"), "Texte secret", user_password="secret")
        self.assertEqual(self.read_text("protege.pdf"), "Page 1 :\nTexte protégé")
        self.assertEqual(run_worker({"operation": "index_chunks", "path": self.path("protege.pdf")}).result,
                         [{"unit": "page", "label": "page 1", "text": "Texte protégé"}])
        merged = run_worker({"operation": "merge_pdf", "path": self.path("fusion.pdf"),
                             "sources": [self.path("protege.pdf")] * 2})
        self.assertEqual(pdf_texts(self.path("fusion.pdf")), ["Texte protégé"] * 2, merged.answer)
        refused = "PDF protégé par un mot de passe : il ne peut pas être lu sans ce mot de passe"
        for request in ({"operation": "read", "path": self.path("secret.pdf")},
                        {"operation": "index_chunks", "path": self.path("secret.pdf")},
                        {"operation": "merge_pdf", "path": self.path("autre.pdf"),
                         "sources": [self.path("protege.pdf"), self.path("secret.pdf")]}):
            with self.subTest(request=request):
                self.assertEqual(run_worker(request).error, refused)
        self.assertFalse(os.path.exists(self.path("autre.pdf")))

    def test_an_archive_is_recognised_only_when_its_end_belongs_to_the_whole_file(self):
        office_fixtures.cut_presentation(self.path("coupe.pptx"))
        shutil.copy(self.path("coupe.pptx"), self.path("coupe.bin"))
        damaged = "document endommagé : archive ZIP incomplète ou tronquée"
        for request, error in (({"operation": "read", "path": self.path("coupe.pptx")}, damaged),
                               ({"operation": "index_chunks", "path": self.path("coupe.pptx")}, damaged),
                               ({"operation": "read", "path": self.path("coupe.bin")}, damaged)):
            with self.subTest(request=request):
                self.assertEqual(run_worker(request).error, error)
        # A workbook cut the same way is not rewritten from the workbook stored inside it.
        make_budget_workbook(self.path("b.xlsx"))
        office_fixtures.cut_archive(self.path("coupe.xlsx"), read_bytes(self.path("b.xlsx")),
                                    "xl/embeddings/Feuille.xlsx")
        before = read_bytes(self.path("coupe.xlsx"))
        self.assertEqual(run_worker({"operation": "write_cell", "path": self.path("coupe.xlsx"),
                                     "cell": "A1", "value": 1}).error, damaged)
        self.assertEqual(read_bytes(self.path("coupe.xlsx")), before)
        # Nor is a cut presentation replaced by a new one holding only the added slide.
        before = read_bytes(self.path("coupe.pptx"))
        self.assertEqual(run_worker({"operation": "write_pptx", "path": self.path("coupe.pptx"),
                                     "slides": [{"title": "Nouvelle", "body": "texte"}]}).error, damaged)
        self.assertEqual(read_bytes(self.path("coupe.pptx")), before)

        # Sound archives: with a comment, and in the Zip64 form (more than 65,535 members).
        make_docx(self.path("a.docx"), ["commentée"])
        rezip(self.path("a.docx"), members(self.path("a.docx")), comment=b"un commentaire")
        make_docx(self.path("z.docx"), ["zip64"])
        rezip(self.path("z.docx"), members(self.path("z.docx"))
              + [(f"customXml/vide{i}.bin", b"") for i in range(65_536)])
        self.assertEqual(self.read_text("a.docx"), "commentée")
        self.assertEqual(self.read_text("z.docx"), "zip64")
        # The longest comment, then a line break: the end record lies exactly as far from the
        # file's end as zipfile looks.
        make_docx(self.path("long.docx"), ["commentaire maximal"])
        rezip(self.path("long.docx"), members(self.path("long.docx")), comment=b"c" * 0xFFFF)
        with open(self.path("long.docx"), "ab") as f:
            f.write(b"\n")
        self.assertEqual(self.read_text("long.docx"), "commentaire maximal")

    def test_every_part_a_reader_parses_is_bounded_whatever_its_name(self):
        # Each file is under a megabyte. Before, the parts named .bin escaped the bounds (more
        # than a gigabyte, then libxml2's English message), and the runs, the empty paragraphs
        # and the slide were parsed or held whole (0.9 to 1.5 GiB).
        picture = b"image/png"  # content types that lie: the readers follow relationships
        make = [
            ("classeur.xlsx", lambda p: office_fixtures.xlsx_bin_workbook(p),
             "xl/wb.bin trop volumineux une fois décompressé (600 Mo, au plus 64 Mo)"),
            ("graphique.xlsx", lambda p: office_fixtures.xlsx_bin_chartsheet(p),
             "xl/chartsheets/sheet1.bin trop volumineux une fois décompressé (600 Mo, au plus 64 Mo)"),
            ("graphique-image.xlsx", lambda p: office_fixtures.xlsx_bin_chartsheet(p, content_type=picture),
             "xl/chartsheets/sheet1.bin trop volumineux une fois décompressé (600 Mo, au plus 64 Mo)"),
            ("presentation.pptx", lambda p: office_fixtures.pptx_bin_presentation(p),
             "ppt/pres.bin trop volumineux une fois décompressé (600 Mo, au plus 64 Mo)"),
            ("presentation-image.pptx", lambda p: office_fixtures.pptx_bin_presentation(p, content_type=picture),
             "ppt/pres.bin trop volumineux une fois décompressé (600 Mo, au plus 64 Mo)"),
            # Within the byte bound, white space past libxml2's own limit.
            ("blancs.xlsx", lambda p: office_fixtures.xlsx_bin_workbook(p, inflated=60 << 20),
             "document endommagé : contenu XML illisible"),
            ("segments.xlsx", lambda p: office_fixtures.xlsx_many_runs(p),
             "xl/sharedStrings.xml trop volumineux une fois analysé (plus de 1000000 balises XML)"),
            ("segments.pptx", lambda p: office_fixtures.pptx_many_runs(p),
             "ppt/slides/slide1.xml trop volumineux une fois analysé (plus de 1000000 balises XML)"),
            ("entete.docx", lambda p: office_fixtures.docx_empty_paragraphs_header(p),
             "word/header1.xml trop volumineux une fois analysé (plus de 1000000 balises XML)"),
            # openpyxl made objects of two kilobytes for each of them (1.7 GiB): what a read needs
            # of them, the formats of dates, is read piece by piece.
            ("formats.xlsx", lambda p: office_fixtures.xlsx_many_formats(p), None),
        ]
        for name, build, error in make:
            with self.subTest(name=name):
                build(self.path(name))
                self.assertLess(os.path.getsize(self.path(name)), 1_000_000)
                run = run_worker({"operation": "read", "path": self.path(name)}, measured=True,
                                 preexec_fn=limit_memory(2 << 30), timeout=600)
                if error is None:
                    self.assertEqual(run.result, "Feuille « Données » :\ntexte")
                else:
                    self.assertEqual(run.error, error)
                self.assertLess(run.peak_mib, 512)
        # A Word document's main part and a workbook's sheets are read piece by piece: many
        # paragraphs in one part, past the bound of a part parsed whole, still read.
        office_fixtures.docx_table(self.path("long.docx"), rows=40_000, columns=8)
        run = run_worker({"operation": "read", "path": self.path("long.docx")}, measured=True)
        self.assertTrue(run.result.endswith("\nL40000C1 | L40000C2 | L40000C3 | L40000C4 | L40000C5 | L40000C6 | "
                                            "L40000C7 | L40000C8"))
        self.assertLess(run.peak_mib, 512)

    def test_exhausted_memory_gives_a_clear_error(self):
        office_fixtures.pdf_bomb(self.path("bombe.pdf"), inflated=512 << 20)
        run = run_worker({"operation": "read", "path": self.path("bombe.pdf")},
                         preexec_fn=limit_memory(400 << 20))
        self.assertEqual(run.error, "document trop volumineux : la mémoire permise à l’outil "
                                    "bureautique est épuisée")


# ---------------------------------------------------------------------------
# LibreOffice: old and OpenDocument formats, several conversions at once


def libreoffice_convert(source, target_ext, outdir):
    with tempfile.TemporaryDirectory(prefix="office-worker-lo-") as profile:
        subprocess.run([LIBREOFFICE, f"-env:UserInstallation=file://{profile}", "--headless",
                        "--convert-to", target_ext, "--outdir", outdir, source],
                       check=True, capture_output=True, timeout=120)
    base = os.path.splitext(os.path.basename(source))[0]
    return os.path.join(outdir, base + "." + target_ext.split(":")[0])


def make_libreoffice_fixtures(folder):
    """Old and OpenDocument files made by LibreOffice from our own docx, xlsx and pptx, and our
    presentation printed by LibreOffice, all at once (each run with its own profile)."""
    sources = os.path.join(folder, "sources")
    os.mkdir(sources)
    make_docx(os.path.join(sources, "lettre.docx"), ["Madame,", "Veuillez agréer…"], [["a", "b"]])
    make_budget_workbook(os.path.join(sources, "budget.xlsx"))
    write_pptx(os.path.join(sources, "diapos.pptx"),
               [{"title": "Ordre du jour", "body": "Point 1\nPoint 2"}, {"title": "Fin"}])
    jobs = [("lettre.docx", "odt"), ("lettre.docx", "doc"), ("budget.xlsx", "ods"),
            ("diapos.pptx", "odp"), ("diapos.pptx", "pdf")]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        made = pool.map(lambda job: libreoffice_convert(os.path.join(sources, job[0]), job[1], folder),
                        jobs)
        return dict(zip((j[1] for j in jobs), made))


LIBREOFFICE_FIXTURES = {}


def setUpModule():
    # LibreOffice takes seconds to start: its fixtures are made while the other tests run.
    if LIBREOFFICE:
        folder = tempfile.mkdtemp(prefix="office-worker-lo-test-")
        pool = concurrent.futures.ThreadPoolExecutor(1)
        LIBREOFFICE_FIXTURES.update(folder=folder, files=pool.submit(make_libreoffice_fixtures, folder))
        pool.shutdown(wait=False)


def tearDownModule():
    if LIBREOFFICE_FIXTURES:
        LIBREOFFICE_FIXTURES["files"].exception()
        shutil.rmtree(LIBREOFFICE_FIXTURES["folder"], True)


@unittest.skipUnless(LIBREOFFICE, "LibreOffice is not installed (scripts/setup installs it)")
class LibreOfficeTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = LIBREOFFICE_FIXTURES["files"].result()


    def test_our_presentations_open_in_libreoffice(self):
        self.assertEqual(pdf_texts(self.files["pdf"]), ["Ordre du jour\n•Point 1\n•Point 2", "Fin"])

    def test_converted_reads_run_side_by_side(self):
        requests = [
            ({"operation": "read", "path": self.files["odt"]}, "Madame,\nVeuillez agréer…\na | b"),
            ({"operation": "read", "path": self.files["doc"]}, "Madame,\nVeuillez agréer…\nab"),
            ({"operation": "index_chunks", "path": self.files["ods"]},
             [{"unit": "sheet", "label": "feuille « Feuil1 »",
               "text": "Poste | Montant\nLoyer | 900\nRepas | 2024-01-05 00:00:00"}]),
            ({"operation": "read", "path": self.files["odp"]},
             "Diapositive 1:\nOrdre du jour\nPoint 1\nPoint 2\n\nDiapositive 2:\nFin"),
        ]
        temporary = tempfile.mkdtemp(prefix="office-worker-tmp-")
        self.addCleanup(shutil.rmtree, temporary, True)
        env = worker_env(TMPDIR=temporary)
        with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
            runs = list(pool.map(lambda item: run_worker(item[0], env=env), requests))
        for (request, expected), run in zip(requests, runs):
            with self.subTest(path=request["path"]):
                self.assertEqual(run.result, expected)
        self.assertEqual(os.listdir(temporary), [])  # profiles and converted copies removed

    def test_opendocument_targets_refused_before_any_write(self):
        before = read_bytes(self.files["ods"])
        run = run_worker({"operation": "write_cell", "path": self.files["ods"], "cell": "A1", "value": 1})
        self.assertTrue(run.error.startswith("écriture des fichiers OpenDocument"))
        self.assertEqual(read_bytes(self.files["ods"]), before)


if __name__ == "__main__":
    unittest.main()
