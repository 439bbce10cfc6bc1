"""Office document worker of the desktop assistant.

One process per request: one JSON request on standard input, one JSON answer on
standard output ({"ok": true, "result": ...} or {"ok": false, "error": ...}),
and "PROGRESS " lines on standard error, which the program counts as signs of
life. Reads Word, Excel, PowerPoint, PDF and (through LibreOffice) older and
OpenDocument files; writes cells, Word documents, slides and PDFs; cuts
documents into labelled passages for the project index.

Every library is imported where it is needed, so that a missing one fails only
the operations that use it, with Python's own message. The standard modules that
only some operations need (network, child processes, thread pools) are imported
there too, since every request pays for the imports at the top.
"""

import collections
import contextlib
import errno
import functools
import io
import json
import os
import pathlib
import posixpath
import re
import shutil
import signal
import stat
import struct
import sys
import tempfile
import textwrap
import threading
import zipfile

PROGRESS_PREFIX = "PROGRESS "
OCR_CONCURRENCY_DEFAULT = 4
OCR_CONCURRENCY_MAX = 16
OCR_TIMEOUT_S = 150
CONVERSION_TIMEOUT_S = 50
TEMP_PREFIX = "agent-office-"
TEMP_FILE_MARK = ".orvel-tmp-"
WORD_CHUNK_PARAGRAPHS = 40
TEXT_CHUNK_LINES = 60
PDF_PROGRESS_EVERY = 20
TEXT_SUFFIXES = (
    ".txt", ".md", ".markdown", ".csv", ".tsv", ".rst", ".log", ".json", ".xml",
    ".yaml", ".yml", ".srt", ".vtt",
)

UNKNOWN_FORMAT = "format bureautique non reconnu"
UNKNOWN_OPERATION = "operation bureautique inconnue"
PATH_REQUIRED = "path doit être une chaîne non vide"
IWORK_WRITE_REFUSED = (
    "écriture des fichiers iWork (.pages/.numbers/.key) non prise en charge : aucun outil ne "
    "sait réécrire ce format de façon fiable. Utilise plutôt .docx/.xlsx/.pptx — Pages, Numbers "
    "et Keynote les ouvrent et les enregistrent nativement — ou demande à la personne d'exporter "
    "le fichier existant dans ce format avant de le modifier."
)
OPENDOCUMENT_WRITE_REFUSED = (
    "écriture des fichiers OpenDocument (.odt/.ods/.odp) non prise en charge : utilise plutôt "
    ".docx/.xlsx/.pptx — LibreOffice et OpenOffice les ouvrent et les enregistrent nativement — "
    "ou demande à la personne d'exporter le fichier existant dans ce format avant de le modifier."
)
LIBREOFFICE_MISSING = "format ancien détecté ; installe LibreOffice pour convertir ce fichier"
LIBREOFFICE_FAILED = "conversion LibreOffice échouée"
LIBREOFFICE_NO_OUTPUT = "LibreOffice n’a pas produit le fichier converti"
XLS_WRITE_REFUSED = "écriture des anciens .xls non prise en charge sans conversion LibreOffice"
CELL_REQUIRED = "cell doit être une référence Excel, par exemple B4"
PAGES_REQUIRED = "pages doit être une liste non vide (un texte ou une image par page)"
SOURCES_REQUIRED = "sources doit être une liste non vide de chemins de fichiers PDF"
INSERT_NEEDS_PDF = (
    "insert_pdf_image nécessite un PDF déjà existant (utilise write_pdf pour en créer un)"
)
IMAGE_REQUIRED = "image doit être le chemin d'un fichier image (jpg/png)"
SOURCE_PATHS_REQUIRED = "sources doit être une liste de chaînes de caractères"
PAGE_NOT_INTEGER = "page doit être un entier (1 = première page, -1 = dernière page)"
SPECIAL_FILE_REFUSED = "fichier spécial refusé : seuls les fichiers ordinaires sont lus et écrits"
OUTSIDE_WORKDIR = "Chemin hors du dossier de travail autorisé"
DAMAGED_ARCHIVE = "document endommagé : archive ZIP incomplète ou tronquée"
PDF_PASSWORD_REQUIRED = "PDF protégé par un mot de passe : il ne peut pas être lu sans ce mot de passe"
MEMORY_EXHAUSTED = ("document trop volumineux : la mémoire permise à l’outil bureautique est "
                    "épuisée")
XML_UNREADABLE = "document endommagé : contenu XML illisible"

# What a reader may inflate from an Office archive, by the sizes its central directory declares
# (zipfile never inflates a member beyond that size): one XML part parsed whole at most 64 MiB,
# like the program's own Word reader, since its parsed tree takes about twenty times its text;
# all the members a reader inflates together at most 512 MiB. The members counted are those a
# reader may parse, whatever their names: every one but the pictures, films, fonts and embedded
# objects, told by their content types; a write, which copies every member, counts them all. The
# worksheets of a workbook and its shared texts are read piece by piece instead: the rows up to
# WORKBOOK_TEXT_LIMIT characters of text, the shared texts up to what they take in memory
# (SHARED_TEXTS_MEMORY_LIMIT bytes, the Python objects that hold them).
#
# Bytes alone do not bound a parsed tree: a few bytes of markup make an element that costs
# about 130 bytes held, so 60 MiB of empty paragraphs parse into more than a gigabyte. Each part
# read whole may hold at most MAX_PART_MARKUP tags ("<"), those of one file together at most
# MAX_FILE_MARKUP, counted as they are inflated: about 130 and 330 MiB of trees at worst.
MAX_XML_PART_BYTES = 64 * 1024 * 1024
MAX_INFLATED_BYTES = 512 * 1024 * 1024
MAX_PART_MARKUP = 1_000_000
MAX_FILE_MARKUP = 2_500_000
# openpyxl turns the parts it reads whole (the workbook part, its chartsheets) into objects of
# about 550 bytes a tag, four times a tree: a workbook's parts get a quarter of those bounds.
WORKBOOK_PART_MARKUP = MAX_PART_MARKUP // 4
WORKBOOK_FILE_MARKUP = MAX_FILE_MARKUP // 4
WORKBOOK_TEXT_LIMIT = 2_000_000
SHARED_TEXTS_MEMORY_LIMIT = 256 * 1024 * 1024
SHEET_MAX_COLUMNS = 16384  # column XFD: no spreadsheet holds more cells in a row
STYLESHEET_MAX_FORMATS = 1_000_000

IWORK_EXTENSIONS = (".pages", ".numbers", ".key")
OPENDOCUMENT_EXTENSIONS = (".odt", ".ods", ".odp")
OPENDOCUMENT_MIMETYPES = {
    "application/vnd.oasis.opendocument.text": "odt",
    "application/vnd.oasis.opendocument.spreadsheet": "ods",
    "application/vnd.oasis.opendocument.presentation": "odp",
}

REQUEST = {}
TARGET = None  # the request's document, reached from the project folder (see _Target)
OCR_STATS = {"calls": 0, "failed": 0}
_OCR_STATS_LOCK = threading.Lock()


class OfficeError(Exception):
    """A failure whose text is the answer's error, unchanged."""


# ---------------------------------------------------------------------------
# Protocol


def _progress(message):
    line = re.sub(r"\r\n|\r|\n", " ", str(message))
    with contextlib.suppress(Exception):
        sys.stderr.write(PROGRESS_PREFIX + line + "\n")
        sys.stderr.flush()


def _error_text(exc):
    if isinstance(exc, MemoryError):
        return MEMORY_EXHAUSTED
    if _is_xml_syntax_error(exc):
        # The parser's own message is English and names its internal limits.
        return XML_UNREADABLE
    return _named_as_the_user_knows(str(exc) or type(exc).__name__)


def _is_xml_syntax_error(exc):
    lxml = sys.modules.get("lxml.etree")
    expat = sys.modules.get("xml.etree.ElementTree")
    return ((lxml is not None and isinstance(exc, lxml.XMLSyntaxError))
            or (expat is not None and isinstance(exc, expat.ParseError)))


def _named_as_the_user_knows(text):
    """A library's message with each opened file's descriptor path replaced by the path the
    user knows: relative to the project folder when it lies inside it."""
    def user_name(match):
        given = _OPENED_NAMES.get(match.group(0))
        if given is None:
            return match.group(0)
        root = REQUEST.get("workdir") if isinstance(REQUEST, dict) else None
        if isinstance(root, str) and os.path.isabs(root) and os.path.isabs(given):
            below = os.path.relpath(os.path.normpath(given), os.path.normpath(root))
            if below != os.pardir and not below.startswith(os.pardir + os.sep):
                return below
        return given
    return re.sub(r"/proc/self/fd/\d+", user_name, text)


def _setup_streams():
    # The program reads UTF-8 whatever the locale; a character that cannot be written
    # must never stop an answer or a progress line.
    sys.stdin.reconfigure(encoding="utf-8")
    sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    sys.stderr.reconfigure(encoding="utf-8", errors="replace")


def main():
    _setup_streams()
    answer_stream = sys.stdout
    # Anything a library prints goes to standard error: standard output holds the answer alone.
    sys.stdout = sys.stderr
    try:
        answer, code = {"ok": True, "result": _handle(sys.stdin.read())}, 0
    except Exception as exc:  # every failure is an answer, never a traceback
        answer, code = {"ok": False, "error": _error_text(exc)}, 1
    answer_stream.write(json.dumps(answer, ensure_ascii=False) + "\n")
    answer_stream.flush()
    return code


def _handle(raw_request):
    global REQUEST, TARGET
    REQUEST = json.loads(raw_request)
    if not isinstance(REQUEST, dict):
        raise OfficeError(PATH_REQUIRED)
    path = REQUEST.get("path")
    if not isinstance(path, str) or not path:
        raise OfficeError(PATH_REQUIRED)
    operation = REQUEST.get("operation")
    TARGET = _Target(path)
    kind = TARGET.kind
    ext = os.path.splitext(path)[1].lower()
    if operation not in ("read", "index_chunks"):
        if ext in IWORK_EXTENSIONS:
            raise OfficeError(IWORK_WRITE_REFUSED)
        if ext in OPENDOCUMENT_EXTENSIONS:
            raise OfficeError(OPENDOCUMENT_WRITE_REFUSED)
    if operation in ("read", "index_chunks"):
        reader = _pick_reader(kind, ext, READERS if operation == "read" else PASSAGE_READERS)
        with INFLATION.watching():
            return reader(TARGET.existing(), kind)
    writer = WRITERS.get(operation) if isinstance(operation, str) else None
    if writer is None:
        raise OfficeError(UNKNOWN_OPERATION)
    _confine_path_arguments(operation)
    return writer(path)


def _pick_reader(kind, ext, readers):
    """The reader of a file: its content decides first, its extension only when needed."""
    if kind == "xlsx" or ext == ".xlsm":
        return readers["excel"]
    if kind == "ole" and ext == ".xls":
        return readers["excel"]
    if kind == "numbers":
        return readers["excel"]
    if kind == "docx" or ext == ".docx":
        return readers["word"]
    if kind == "pptx" or ext == ".pptx":
        return readers["powerpoint"]
    if kind in ("pages", "odt"):
        return readers["word"]
    if kind in ("keynote", "odp"):
        return readers["powerpoint"]
    if kind == "ods":
        return readers["excel"]
    if kind == "ole" and ext == ".doc":
        return readers["word"]
    if kind == "ole" and ext == ".ppt":
        return readers["powerpoint"]
    if kind == "pdf" or ext == ".pdf":
        return readers["pdf"]
    if "text" in readers and kind in ("unknown", "damaged") and ext in TEXT_SUFFIXES:
        return readers["text"]
    if kind == "damaged":
        raise OfficeError(DAMAGED_ARCHIVE)
    raise OfficeError(UNKNOWN_FORMAT)


# ---------------------------------------------------------------------------
# Paths: reached from the project folder without following any link
#
# The program checks every path against the project folder before it sends the request. A
# folder of the path swapped for a link after that check must not lead a read or a write out
# of the folder, so no path text is ever handed to the system as it is: each one is walked
# down from the project folder ("workdir", or the file system's root when the request names
# none) one folder at a time without following links, its file is opened once, and the
# libraries read that opened file through /proc/self/fd. A write goes to a temporary file in
# the opened parent folder, renamed over the target relative to that folder. Only regular
# files are read or replaced: a FIFO, device or socket is refused at once, never opened.

_FOLDER_WALK = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_OPENED_NAMES = {}  # /proc/self/fd/N -> the path the request gave, for names and messages
_PARENTS = {}       # path -> (descriptor of its opened parent folder, its name there)


def _path_error(error, path):
    return OSError(error.errno, error.strerror, path)


def _parent_of(path):
    """The opened parent folder of a path of the request, and the path's name in it."""
    if path in _PARENTS:
        return _PARENTS[path]
    root = REQUEST.get("workdir")
    root = os.path.normpath(root) if isinstance(root, str) and os.path.isabs(root) else "/"
    full = os.path.normpath(os.path.join(root, path))
    below = os.path.relpath(full, root)
    if below == os.curdir:
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if below == os.pardir or below.startswith(os.pardir + os.sep):
        raise OfficeError(OUTSIDE_WORKDIR)
    *folders, name = below.split(os.sep)
    try:
        folder = os.open(root, _FOLDER_WALK)
        for step in folders:
            down = os.open(step, _FOLDER_WALK, dir_fd=folder)
            os.close(folder)
            folder = down
    except OSError as error:
        raise _path_error(error, path) from None
    _PARENTS[path] = (folder, name)
    return folder, name


def _open_regular(path):
    """The path's file opened for reading, or None when it does not exist."""
    folder, name = _parent_of(path)
    try:
        info = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise _path_error(error, path) from None
    if stat.S_ISLNK(info.st_mode):
        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(info.st_mode):
        raise OfficeError(SPECIAL_FILE_REFUSED)
    try:
        # Non-blocking until it is known to be a regular file: the entry may have been
        # swapped for a FIFO since it was looked at.
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                     dir_fd=folder)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise _path_error(error, path) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OfficeError(SPECIAL_FILE_REFUSED)
    os.set_blocking(fd, True)
    opened = f"/proc/self/fd/{fd}"
    _OPENED_NAMES[opened] = path
    return opened


def _readable(path):
    """A path the libraries can open that leads to the file the walk opened."""
    opened = _open_regular(path)
    if opened is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return opened


def _shown_name(path):
    """The path the request gave for a file opened by the walk."""
    return _OPENED_NAMES.get(path, path)


class _Target:
    """The request's document: its parent folder held open, and the file itself opened when it
    exists."""

    def __init__(self, path):
        self.path = path
        self.opened = _open_regular(path)
        self.kind = detect(self.opened) if self.opened else "new"

    def existing(self):
        if self.opened is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.path)
        return self.opened


# The arguments of each write that name further files of the project.
def _confine_sources():
    sources = REQUEST.get("sources")
    if isinstance(sources, list):
        REQUEST["sources"] = [_readable(s) if isinstance(s, str) and s else s for s in sources]


def _confine_image(holder):
    image = holder.get("image")
    if isinstance(image, str) and image:
        holder["image"] = _readable(image)


def _confine_page_images():
    pages = REQUEST.get("pages")
    if isinstance(pages, list):
        for page in pages:
            if isinstance(page, dict):
                _confine_image(page)


_PATH_ARGUMENTS = {
    "merge_pdf": _confine_sources,
    "insert_pdf_image": lambda: _confine_image(REQUEST),
    "write_pdf": _confine_page_images,
}


def _confine_path_arguments(operation):
    confine = _PATH_ARGUMENTS.get(operation)
    if confine is not None:
        confine()


# ---------------------------------------------------------------------------
# Detection and conversion


def detect(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"PK\x03\x04"):
        return _detect_zip(path)
    if head.startswith(b"\xd0\xcf\x11\xe0"):
        return "ole"
    if head.startswith(b"%PDF"):
        return "pdf"
    return "unknown"


def _detect_zip(path):
    """The kind of a file that starts like a ZIP archive; "damaged" when its end record or its
    central directory is missing or unsound."""
    try:
        with open(path, "rb") as f:
            if not _archive_spans_file(f):
                return "damaged"
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
            if "xl/workbook.xml" in names:
                return "xlsx"
            if "word/document.xml" in names:
                return "docx"
            if "ppt/presentation.xml" in names:
                return "pptx"
            if "mimetype" in names:
                with archive.open("mimetype") as entry:
                    mimetype = entry.read(256).decode("ascii", "ignore").strip()
                if mimetype in OPENDOCUMENT_MIMETYPES:
                    return OPENDOCUMENT_MIMETYPES[mimetype]
    except (zipfile.BadZipFile, ValueError):
        return "damaged"
    except OSError:
        return "unknown"
    if any(n.startswith("Index/") and n.endswith(".iwa") for n in names):
        return {".numbers": "numbers", ".key": "keynote"}.get(
            os.path.splitext(_shown_name(path))[1].lower(), "pages")
    return "unknown"


# ---------------------------------------------------------------------------
# Archives: damaged and oversized ones

_END_RECORD = struct.Struct("<4s4H2LH")  # signature, disks, entries, directory size and offset, comment
_ZIP64_LOCATOR = struct.Struct("<4sLQL")  # signature, disk, offset of the Zip64 end record, disks
_ZIP64_END = struct.Struct("<4sQ2H2L4Q")  # signature, size, versions, disks, entries, directory size and offset


def _archive_spans_file(stream):
    """Whether the archive zipfile finds in the file starts at the file's first byte: the end
    record zipfile takes (the last one in the file's final 64 KiB) is whole, and its central
    directory ends where that record (or its Zip64 form) begins. Bytes after the end record, such
    as a stray line break some tools leave, are read past as zipfile does. zipfile accepts an
    archive found at the end of any file: in a presentation cut before its central directory, it
    would find the workbook stored as its last member and read that workbook as the
    presentation."""
    size = stream.seek(0, os.SEEK_END)
    start = max(0, size - _END_RECORD.size - (1 << 16))  # the window zipfile searches
    stream.seek(start)
    tail = stream.read()
    at = tail.rfind(b"PK\x05\x06")
    record = tail[at:at + _END_RECORD.size] if at >= 0 else b""
    if len(record) != _END_RECORD.size:
        return False
    *_, directory_size, directory_offset, _ = _END_RECORD.unpack(record)
    return _directory_ends_at(stream, start + at, directory_size, directory_offset)


def _directory_ends_at(stream, record_at, directory_size, directory_offset):
    locator_at = record_at - _ZIP64_LOCATOR.size
    if locator_at >= 0:
        stream.seek(locator_at)
        locator = stream.read(_ZIP64_LOCATOR.size)
        if locator[:4] == b"PK\x06\x07":
            record_at = _ZIP64_LOCATOR.unpack(locator)[2]
            stream.seek(record_at)
            record = stream.read(_ZIP64_END.size)
            if len(record) < _ZIP64_END.size or record[:4] != b"PK\x06\x06":
                return False
            fields = _ZIP64_END.unpack(record)
            if record_at + 12 + fields[1] != locator_at:  # its size counts what follows 12 bytes
                return False
            directory_size, directory_offset = fields[8], fields[9]
    return directory_offset + directory_size == record_at


def _is_xml_part(name):
    return name.endswith((".xml", ".rels"))


def _only_packed(name, content_type):
    """Whether no reader parses a member: a picture, film, font or embedded object, told by its
    content type. A member the content types do not name counts unless it is not named as XML
    either; a reader that opens it all the same is bounded by INFLATION."""
    if content_type is None:
        return not _is_xml_part(name)
    return not content_type.split(";", 1)[0].strip().lower().endswith(("+xml", "/xml"))


def _content_types(archive, infos):
    """{member name: content type} as [Content_Types].xml gives them: the override of its part
    name, else the default of its extension, both compared ignoring case. Read piece by piece,
    only the entries of members the archive holds kept."""
    listing = next((info for info in infos if info.filename == "[Content_Types].xml"), None)
    if listing is None:
        return {}
    if listing.file_size > MAX_XML_PART_BYTES:
        raise OfficeError(_too_large(listing.filename, listing.file_size, MAX_XML_PART_BYTES))
    by_part_name = {"/" + info.filename.lower(): info.filename for info in infos}
    extensions = {_extension(info.filename) for info in infos}
    defaults, overrides = {}, {}
    with archive.open(listing) as source:
        for element in _streamed_elements(source):
            tag = element.tag.rpartition("}")[2] if isinstance(element.tag, str) else ""
            if tag == "Default" and (element.get("Extension") or "").lower() in extensions:
                defaults[element.get("Extension").lower()] = element.get("ContentType") or ""
            elif tag == "Override" and (element.get("PartName") or "").lower() in by_part_name:
                overrides[by_part_name[element.get("PartName").lower()]] = element.get("ContentType") or ""
    types = {}
    for info in infos:
        found = overrides.get(info.filename, defaults.get(_extension(info.filename)))
        if found is not None:
            types[info.filename] = found
    return types


def _extension(name):
    base = posixpath.basename(name)
    return base.rpartition(".")[2].lower() if "." in base else ""


def _check_archive(path, every_member=True, streamed=lambda name: False):
    """Refuses a ZIP archive that is damaged, or whose members would inflate beyond what a reader
    may hold (see MAX_XML_PART_BYTES), and gives its members' content types. All members count
    when `every_member` is true (a write copies them all); otherwise only those a reader may
    parse. Those for which `streamed` is true are read piece by piece, so no single-part bound
    applies to them, but they count in the total. A file that is not a ZIP archive is left to the
    reader's library, which reports it in its own words."""
    try:
        f = open(path, "rb")
    except OSError:
        return {}
    with f:
        if f.read(4) != b"PK\x03\x04":
            return {}
        if not _archive_spans_file(f):
            raise OfficeError(DAMAGED_ARCHIVE)
        try:
            with zipfile.ZipFile(f) as archive:
                infos = archive.infolist()
                types = _content_types(archive, infos)
        except zipfile.BadZipFile:
            raise OfficeError(DAMAGED_ARCHIVE) from None
    total = 0
    for info in infos:
        packed = _only_packed(info.filename, types.get(info.filename))
        if packed and not every_member:
            continue
        if not packed and not streamed(info.filename) and info.file_size > MAX_XML_PART_BYTES:
            raise OfficeError(_too_large(info.filename, info.file_size, MAX_XML_PART_BYTES))
        total += info.file_size
    if total > MAX_INFLATED_BYTES:
        raise OfficeError(_too_large("contenu de l’archive", total, MAX_INFLATED_BYTES))
    return types


def _too_large(what, size, limit):
    mib = 1024 * 1024
    return (f"{what} trop volumineux une fois décompressé ({-(-size // mib)} Mo, au plus "
            f"{limit // mib} Mo)")


def _too_much_markup(what, limit):
    return f"{what} trop volumineux une fois analysé (plus de {limit} balises XML)"


class _Inflation:
    """What the readers inflate from archives while a read runs, bounded as it is inflated.
    _check_archive counts the members a reader may parse by their content types, but readers
    follow relationships whatever the target's type or name, so every member read whole is
    bounded here too: its bytes, and its markup, which is what its parsed tree will cost. A member
    read piece by piece (marked by the reader) holds neither."""

    def __init__(self):
        self.bytes = self.markup = 0
        self.counts_in_file = True
        self.part_markup_limit, self.file_markup_limit = MAX_PART_MARKUP, MAX_FILE_MARKUP

    @contextlib.contextmanager
    def markup_limits(self, part, file):
        self.part_markup_limit, self.file_markup_limit = part, file
        try:
            yield
        finally:
            self.part_markup_limit, self.file_markup_limit = MAX_PART_MARKUP, MAX_FILE_MARKUP

    @contextlib.contextmanager
    def watching(self):
        original = zipfile.ZipFile.open
        inflation = self

        def open_member(archive, name, mode="r", *args, **kwargs):
            member = original(archive, name, mode, *args, **kwargs)
            if mode != "r":
                return member
            info = name if isinstance(name, zipfile.ZipInfo) else archive.getinfo(name)
            return _GuardedMember(member, info, inflation)
        zipfile.ZipFile.open = open_member
        try:
            yield
        finally:
            zipfile.ZipFile.open = original

    @contextlib.contextmanager
    def one_at_a_time(self):
        """Parts parsed and dropped one after another (slides): each is bounded, but they never
        add up in memory."""
        self.counts_in_file = False
        try:
            yield
        finally:
            self.counts_in_file = True

    def count(self, member, piece):
        member.bytes += len(piece)
        markup = piece.count(b"<")
        member.markup += markup
        self.bytes += len(piece)
        if self.counts_in_file:
            self.markup += markup
        name = member.info.filename
        if member.bytes > MAX_XML_PART_BYTES:
            raise OfficeError(_too_large(name, max(member.info.file_size, member.bytes), MAX_XML_PART_BYTES))
        if member.markup > self.part_markup_limit:
            raise OfficeError(_too_much_markup(name, self.part_markup_limit))
        if self.bytes > MAX_INFLATED_BYTES:
            raise OfficeError(_too_large("contenu de l’archive", self.bytes, MAX_INFLATED_BYTES))
        if self.markup > self.file_markup_limit:
            raise OfficeError(_too_much_markup("contenu de l’archive", self.file_markup_limit))


INFLATION = _Inflation()


class _GuardedMember:
    """An archive member opened for reading, its inflated bytes counted by INFLATION unless the
    reader reads it piece by piece."""

    PIECE = 1 << 20

    def __init__(self, member, info, inflation):
        self.member, self.info, self.inflation = member, info, inflation
        self.whole, self.bytes, self.markup = True, 0, 0

    def read_piece_by_piece(self):
        self.whole = False

    def read(self, size=-1):
        if size is not None and size >= 0:
            return self._counted(self.member.read(size))
        pieces = []
        while True:
            piece = self._counted(self.member.read(self.PIECE))
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def read1(self, size=-1):
        return self._counted(self.member.read1(size))

    def _counted(self, piece):
        if not piece:
            return piece
        if self.whole:
            self.inflation.count(self, piece)
        else:
            # Read piece by piece, it holds nothing, but a member the central directory check
            # took for a picture must not take longer to read than the whole archive may.
            self.bytes += len(piece)
            if self.bytes > MAX_INFLATED_BYTES:
                raise OfficeError(_too_large(self.info.filename, self.info.file_size, MAX_INFLATED_BYTES))
        return piece

    def readable(self):
        return True

    def close(self):
        self.member.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __getattr__(self, name):
        return getattr(self.member, name)


def convert_iwork_with_native_app(path, kind):
    """Export through the Apple applications: they exist only on macOS, never here."""
    return None


def legacy_with_libreoffice(path, target_ext):
    program = shutil.which("libreoffice") or shutil.which("soffice")
    if not program:
        raise OfficeError(LIBREOFFICE_MISSING)
    with tempfile.TemporaryDirectory(prefix=TEMP_PREFIX) as work:
        outdir = os.path.join(work, "out")
        os.mkdir(outdir)
        # LibreOffice gets a copy of the opened file under its own name: given a path of the
        # project it would resolve that path again, links included.
        source = os.path.join(work, "source", os.path.basename(_shown_name(path)))
        os.mkdir(os.path.dirname(source))
        shutil.copyfile(path, source)
        # A profile of its own: concurrent conversions sharing one profile refuse to start.
        profile = pathlib.Path(work, "profile").as_uri()
        command = [program, "-env:UserInstallation=" + profile, "--headless",
                   "--convert-to", target_ext, "--outdir", outdir, source]
        code, errors = _run_bounded(command, CONVERSION_TIMEOUT_S)
        if code != 0:
            raise OfficeError(errors.strip() or LIBREOFFICE_FAILED)
        converted = os.path.join(outdir, pathlib.Path(source).stem + "." + target_ext)
        if not os.path.isfile(converted):
            raise OfficeError(LIBREOFFICE_NO_OUTPUT)
        with open(converted, "rb") as f:
            return f.read()


def _run_bounded(command, timeout):
    """Runs an outside program without letting its output reach our answer or progress lines."""
    import subprocess
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        _, errors = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_process_tree(child.pid)
        child.communicate()
        raise
    return child.returncode, errors.decode("utf-8", "replace")


def _kill_process_tree(root):
    # LibreOffice's launcher starts the converter as its own child: killing the launcher
    # alone would leave the converter running with the document open.
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                with open(f"/proc/{entry}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
    pending = [root]
    while pending:
        pid = pending.pop()
        pending.extend(children.get(pid, []))
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def _readable_copy(path, kind, target_ext):
    """The document as a file of the target format: itself, or a converted temporary copy."""
    if kind not in ("numbers", "ods", "pages", "odt", "keynote", "odp", "ole"):
        yield path
        return
    data = convert_iwork_with_native_app(path, kind) if kind != "ole" else None
    if data is None:
        data = legacy_with_libreoffice(path, target_ext)
    fd, converted = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix="." + target_ext)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        yield converted
    finally:
        with contextlib.suppress(OSError):
            os.unlink(converted)


# ---------------------------------------------------------------------------
# Workbooks


def _cell_text(value):
    return "" if value is None else str(value)


class _TextBudget:
    """The characters of text a workbook may still give. Reading stops once they are spent, and
    the text read so far ends with a note saying so: a sheet of millions of rows would otherwise
    take gigabytes, for far more text than the model or the index can use."""

    def __init__(self, limit):
        self.limit = self.left = limit

    def spend(self, count):
        self.left -= count
        return self.left >= 0

    @property
    def spent(self):
        return self.left < 0

    def note(self):
        self.left = min(self.left, -1)
        return f"[… classeur tronqué : lecture arrêtée après {self.limit} caractères]"


def _workbook_blocks(path, kind, honour_sheet):
    """(sheet name, row texts) of the sheets a reader shows, hidden rows and columns left out."""
    budget = _TextBudget(WORKBOOK_TEXT_LIMIT)
    if kind == "ole":
        return _xls_blocks(path, budget)
    with _readable_copy(path, kind, "xlsx") as readable:
        _check_archive(readable, every_member=False, streamed=_is_streamed_workbook_part)
        with open(readable, "rb") as f:
            workbook = _read_only_workbook(f)
            try:
                sheets = workbook.worksheets
                wanted = REQUEST.get("sheet") if honour_sheet else None
                named = [ws for ws in sheets if isinstance(wanted, str) and ws.title == wanted]
                visible = [ws for ws in sheets if ws.sheet_state == "visible"]
                blocks = []
                for ws in named or visible or sheets:
                    if budget.spent:
                        break
                    blocks.append((ws.title, _visible_rows(workbook, ws, budget)))
                return blocks
            finally:
                workbook.close()


def _is_streamed_workbook_part(name):
    """The worksheets and the shared texts, which the workbook reader reads piece by piece."""
    folder, _, base = name.rpartition("/")
    return (folder == "xl/worksheets" and base.endswith(".xml")) or name.lower() == "xl/sharedstrings.xml"


def _read_only_workbook(stream):
    """openpyxl's read-only workbook, its shared texts read by _shared_texts: openpyxl's own
    reading keeps an emptied element for each of them. Its worksheets do not look for their
    size when opened: without a dimension element that look walks the whole sheet, keeping an
    emptied element for every cell, and the sheets' extents are found by _sheet_extent anyway."""
    from openpyxl.reader.excel import ExcelReader
    from openpyxl.worksheet import _read_only
    from openpyxl.xml.constants import SHARED_STRINGS

    class Worksheet(_read_only.ReadOnlyWorksheet):
        def _get_size(self):
            self._max_row = self._max_column = None

    class Reader(ExcelReader):
        def read_strings(self):
            listed = self.package.find(SHARED_STRINGS)
            if listed is not None:
                name = listed.PartName[1:]
                with self.archive.open(name) as source:
                    self.shared_strings = _shared_texts(source, name)

    # Links to other workbooks are not followed: their parts (cached copies of the other
    # workbooks' cells) would be read whole into objects, for nothing a read shows.
    reader = Reader(stream, read_only=True, data_only=True, keep_links=False)
    from openpyxl.reader import excel
    original_stylesheet = excel.apply_stylesheet
    excel.ReadOnlyWorksheet, excel.apply_stylesheet = Worksheet, _apply_date_formats
    try:
        with INFLATION.markup_limits(WORKBOOK_PART_MARKUP, WORKBOOK_FILE_MARKUP):
            reader.read()
    finally:
        excel.ReadOnlyWorksheet, excel.apply_stylesheet = _read_only.ReadOnlyWorksheet, original_stylesheet
    return reader.wb


def _apply_date_formats(archive, workbook):
    """What a read takes from the stylesheet: which cell formats show dates and durations, as
    openpyxl finds them. openpyxl's own reading builds objects of about two kilobytes for each
    format, font, fill and border (a stylesheet of a million formats, a few hundred kilobytes
    packed, took 1.7 GiB); the stylesheet is read piece by piece instead."""
    from openpyxl.styles.numbers import BUILTIN_FORMATS, is_date_format, is_timedelta_format
    from openpyxl.xml.constants import ARC_STYLE
    try:
        source = archive.open(ARC_STYLE)
    except KeyError:
        return
    custom, cell_formats = {}, []
    number_format, number_formats = _SHEET_NS + "numFmt", _SHEET_NS + "numFmts"
    cell_format, cell_formats_tag = _SHEET_NS + "xf", _SHEET_NS + "cellXfs"
    with source:
        for element in _streamed_elements(source):
            parent = element.getparent()
            if parent is None:
                continue
            # Excel holds at most 64,000 cell formats: past STYLESHEET_MAX_FORMATS they are
            # not looked at (and their cells read as numbers).
            if element.tag == number_format and parent.tag == number_formats and len(custom) < STYLESHEET_MAX_FORMATS:
                number = _integer(element.get("numFmtId"), None)
                if number is not None:
                    custom[number] = element.get("formatCode")
            elif element.tag == cell_format and parent.tag == cell_formats_tag and len(cell_formats) < STYLESHEET_MAX_FORMATS:
                cell_formats.append(_integer(element.get("numFmtId"), 0))
    if not cell_formats:
        return
    dates, durations = set(), set()
    for index, number in enumerate(cell_formats):
        code = custom[number] if number in custom else BUILTIN_FORMATS.get(number)
        if is_date_format(code):
            dates.add(index)
        if is_timedelta_format(code):
            durations.add(index)
    workbook._date_formats, workbook._timedelta_formats = dates, durations


_SHEET_NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


def _streamed_elements(source):
    """The elements of an XML part read piece by piece, each at its end. Each element is emptied
    and dropped once the caller has handled it, so what the part holds never accumulates: the
    caller takes what it needs when it receives the element."""
    from lxml import etree
    if isinstance(source, _GuardedMember):
        source.read_piece_by_piece()
    for _, element in etree.iterparse(source, resolve_entities=False, no_network=True, load_dtd=False):
        yield element
        element.clear(keep_tail=False)
        parent = element.getparent()
        if parent is not None:
            while element.getprevious() is not None:
                del parent[0]


def _is_text_of(element, holder):
    """Whether a <t> is the text of `holder` (a shared text or an inline string): its own, or a
    formatted run's, never a phonetic reading's."""
    parent = element.getparent()
    if parent is not None and parent.tag == _SHEET_NS + "r":
        parent = parent.getparent()
    return parent is not None and parent.tag == holder


def _shared_texts(source, name):
    """The texts of a shared-text table, as openpyxl reads them, refused once the Python
    objects holding them would pass SHARED_TEXTS_MEMORY_LIMIT, or once one text holds more than
    MAX_PART_MARKUP elements (its pieces are held until it ends)."""
    holder, text_tag = _SHEET_NS + "si", _SHEET_NS + "t"
    texts, pieces, memory, held = [], [], 0, 0
    for element in _streamed_elements(source):
        held += 1
        if held > MAX_PART_MARKUP:
            raise OfficeError(_too_much_markup(name, MAX_PART_MARKUP))
        if element.tag == text_tag and _is_text_of(element, holder):
            pieces.append(element.text or "")
            memory += sys.getsizeof(pieces[-1]) + 8  # held as its own object until the text ends
        elif element.tag == holder:
            memory -= sum(sys.getsizeof(piece) + 8 for piece in pieces)
            text = "".join(pieces).replace("x005F_", "")
            pieces = []
            memory += sys.getsizeof(text) + 8
            texts.append(text)
            held = 0
        if memory > SHARED_TEXTS_MEMORY_LIMIT:
            raise OfficeError(f"{name} trop volumineux : ses textes prendraient plus de "
                              f"{SHARED_TEXTS_MEMORY_LIMIT >> 20} Mo de mémoire")
    return texts


def _xls_blocks(path, budget):
    import xlrd
    book = xlrd.open_workbook(path)
    blocks = []
    for sheet in book.sheets():
        rows = []
        blocks.append((sheet.name, rows))
        for r in range(sheet.nrows):
            text = " | ".join(_cell_text(v) for v in sheet.row_values(r))
            if not budget.spend(len(text) + 1):
                rows.append(budget.note())
                return blocks
            rows.append(text)
    return blocks


def _hidden_columns(column_dimensions):
    hidden = set()
    for attributes in column_dimensions.values():
        if attributes.get("hidden") in ("1", "true"):
            first = int(attributes["min"])
            last = min(int(attributes.get("max") or first), SHEET_MAX_COLUMNS)
            hidden.update(range(first, last + 1))
    return hidden


def _parsed_rows(workbook, ws):
    """(number, cells, hidden, column attributes) of each row element of a read-only worksheet,
    in the file's order; each cell a {"column", "value"} as openpyxl reads it with data_only.
    The column attributes come before the first row. The sheet is read piece by piece and only
    the current row is held, at most SHEET_MAX_COLUMNS cells of it: openpyxl's own reading keeps
    an emptied element per row, every element it does not know, and a row's cells all at once."""
    from openpyxl.utils.cell import coordinate_to_tuple
    tags = {name: _SHEET_NS + name for name in ("row", "c", "v", "t", "is", "col")}
    columns, cells, inline, inline_length, raw, number, column = {}, [], [], 0, None, 0, 0
    with ws._get_source() as source:
        for element in _streamed_elements(source):
            tag = element.tag
            if tag == tags["v"]:
                raw = element.text
            elif tag == tags["t"] and _is_text_of(element, tags["is"]):
                if inline_length <= WORKBOOK_TEXT_LIMIT:  # the rest would be cut anyway
                    inline.append(element.text or "")
                    inline_length += len(inline[-1])
            elif tag == tags["c"]:
                reference = element.get("r")
                column = coordinate_to_tuple(reference)[1] if reference else column + 1
                if column <= SHEET_MAX_COLUMNS and len(cells) < SHEET_MAX_COLUMNS:
                    cells.append({"column": column, "value": _cell_value(
                        workbook, ws, element.get("t", "n"), element.get("s"), raw, inline)})
                inline, inline_length, raw = [], 0, None
            elif tag == tags["row"]:
                number = _row_number(element.get("r"), number)
                yield number, cells, element.get("hidden") in ("1", "true"), columns
                cells, column = [], 0
            elif tag == tags["col"]:
                columns[element.get("min")] = dict(element.attrib)


def _integer(text, default):
    try:
        return int(text)
    except (TypeError, ValueError):
        return default


def _row_number(reference, previous):
    if reference is None:
        return previous + 1
    try:
        return int(reference)
    except ValueError:
        value = float(reference)
        if not value.is_integer():
            raise ValueError(f"{reference} is not a valid row number") from None
        return int(value)


def _cell_value(workbook, ws, data_type, style, raw, inline):
    """A cell's value as openpyxl's worksheet reader gives it with data_only."""
    from openpyxl.utils.datetime import from_excel, from_ISO8601
    from openpyxl.worksheet._reader import _cast_number
    if data_type == "inlineStr":
        return "".join(inline) if inline else None
    if not raw:
        return None
    if data_type == "n":
        value = _cast_number(raw)
        style_id = int(style) if style else 0
        if style_id in workbook._date_formats:
            try:
                return from_excel(value, workbook.epoch, timedelta=style_id in workbook._timedelta_formats)
            except (OverflowError, ValueError):
                return "#VALUE!"
        return value
    if data_type == "s":
        return ws._shared_strings[int(raw)]
    if data_type == "b":
        return bool(int(raw))
    if data_type == "d":
        return from_ISO8601(raw)
    return raw


def _sheet_extent(workbook, ws, budget):
    """The hidden columns, the hidden rows, the last row and the last column holding a cell, and
    whether the whole sheet was looked at: the rows past the budget are not."""
    hidden_columns, hidden_rows, last_row, last_column, cost = None, set(), 0, 0, 0
    with contextlib.closing(_parsed_rows(workbook, ws)) as rows:
        for number, cells, row_hidden, column_dimensions in rows:
            if hidden_columns is None:
                hidden_columns = _hidden_columns(column_dimensions)
            if row_hidden:
                hidden_rows.add(number)
            else:  # what this row's text will at least take, with its " | " and its line break
                lengths = [len(_cell_text(cell["value"])) for cell in cells
                           if cell["column"] not in hidden_columns]
                cost += sum(lengths) + 3 * max(0, len(lengths) - 1)
            cost += 1
            if cost > budget.left:
                return hidden_columns, hidden_rows, last_row, last_column, False
            if cells:
                last_row = number
                last_column = max(last_column, max(cell["column"] for cell in cells))
    return hidden_columns or set(), hidden_rows, last_row, last_column, True


def _visible_rows(workbook, ws, budget):
    """Rows 1 to the last one holding a cell, hidden ones left out, each as the texts of columns A
    to the last one holding a cell (hidden ones left out) joined with " | ". The sheet is read
    twice, one row at a time: first for its extent, then for its texts."""
    hidden_columns, hidden_rows, last_row, last_column, complete = _sheet_extent(workbook, ws, budget)
    columns = [c for c in range(1, last_column + 1) if c not in hidden_columns]
    if not columns:
        return [] if complete else [budget.note()]
    texts = []
    with contextlib.closing(_numbered_rows(workbook, ws, last_row)) as rows:
        for number, values in rows:
            if number in hidden_rows:
                continue
            text = " | ".join(_cell_text(values.get(c)) for c in columns)
            if not budget.spend(len(text) + 1):
                return texts + [budget.note()]
            texts.append(text)
    return texts if complete else texts + [budget.note()]


def _numbered_rows(workbook, ws, last_row):
    """(number, {column: value}) of rows 1 to last_row, an empty one for each row the file skips."""
    expected = 1
    with contextlib.closing(_parsed_rows(workbook, ws)) as rows:
        for number, cells, _, _ in rows:
            if number > last_row:
                break
            for gap in range(expected, number):
                yield gap, {}
            yield number, {cell["column"]: cell["value"] for cell in cells}
            expected = number + 1


def read_excel(path, kind):
    blocks = _workbook_blocks(path, kind, honour_sheet=True)
    if not blocks:
        return "(classeur vide)"
    return "\n\n".join(f"Feuille « {name} » :\n" + "\n".join(rows) for name, rows in blocks)


def index_excel(path, kind):
    chunks = []
    for name, rows in _workbook_blocks(path, kind, honour_sheet=False):
        text = "\n".join(rows)
        if text.strip():
            chunks.append({"unit": "sheet", "label": f"feuille « {name} »", "text": text})
    return chunks


# ---------------------------------------------------------------------------
# Word documents


def _word_items(path, kind):
    """Non-empty paragraphs of the body, then the rows of its tables. python-docx opens the
    package (and refuses what is not a Word document), but the main part's tree, about twenty
    times its size, is never built whole: that part is read one paragraph or table row of the
    body at a time."""
    with _readable_copy(path, kind, "docx") as readable:
        types = _check_archive(readable, every_member=False)
        import docx
        with _xml_parts_only(types), _main_part_set_aside() as set_aside:
            document = docx.Document(readable)
    partname = document.part.partname
    return _body_items(set_aside[partname], partname.lstrip("/"))


_EMPTY_DOCUMENT = (b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   b"<w:body/></w:document>")


@contextlib.contextmanager
def _main_part_set_aside():
    """While python-docx opens a package, its main document part is loaded empty and its bytes
    kept aside, by part name."""
    from docx.opc.part import XmlPart
    from docx.parts.document import DocumentPart
    set_aside = {}

    def load(cls, partname, content_type, blob, package):
        set_aside[partname] = blob
        return XmlPart.load.__func__(cls, partname, content_type, _EMPTY_DOCUMENT, package)
    DocumentPart.load = classmethod(load)
    try:
        yield set_aside
    finally:
        del DocumentPart.load


WORD_PROGRESS_BYTES = 1 << 20
TABLE_MAX_WAITING_CELLS = 1_000_000


def _body_items(xml, name):
    """The items of _word_items from the main part's bytes, parsed piece by piece with
    python-docx's element classes: each paragraph of the body, and each row of a table of the
    body, is dropped once read. What one of them holds until it ends is bounded by
    MAX_PART_MARKUP elements. A part of more than a mebibyte reports its progress."""
    from lxml import etree
    from docx.oxml.ns import qn
    try:
        from docx.oxml.parser import element_class_lookup
    except ImportError:  # python-docx before 1.0
        from docx.oxml import element_class_lookup
    body, paragraph, table, row, grid = qn("w:body"), qn("w:p"), qn("w:tbl"), qn("w:tr"), qn("w:tblGrid")
    parser = etree.XMLPullParser(events=("end",), remove_blank_text=True, resolve_entities=False)
    parser.set_element_class_lookup(element_class_lookup)
    paragraphs, rows = [], []
    table_rows, held = None, 0

    def drop(element, parent):
        nonlocal held
        element.clear()
        while element.getprevious() is not None:
            del parent[0]
        held = 0

    def take_read_elements():
        nonlocal table_rows, held
        for _, element in parser.read_events():
            held += 1
            if held > MAX_PART_MARKUP:
                raise OfficeError(_too_much_markup(name, MAX_PART_MARKUP))
            parent = element.getparent()
            if parent is None:
                continue
            if parent.tag == table and parent.getparent() is not None and parent.getparent().tag == body:
                if table_rows is None or table_rows.element is not parent:
                    table_rows = _TableRows(parent, rows, name)
                if element.tag == grid:
                    table_rows.set_grid(element)
                elif element.tag == row:
                    table_rows.add(element)
                    drop(element, parent)
                continue
            if parent.tag != body:
                continue
            if element.tag == paragraph:
                text = _word_paragraph_text(element)
                if text:
                    paragraphs.append(text)
            elif element.tag == table:
                if table_rows is None or table_rows.element is not element:
                    table_rows = _TableRows(element, rows, name)
                table_rows.finish()
                table_rows = None
            drop(element, parent)

    total = len(xml)
    for start in range(0, total, WORD_PROGRESS_BYTES):
        parser.feed(xml[start:start + WORD_PROGRESS_BYTES])
        take_read_elements()
        if total > WORD_PROGRESS_BYTES:
            done = min(total, start + WORD_PROGRESS_BYTES)
            _progress(f"lecture, {-(-done >> 20)}/{-(-total >> 20)} Mo")
    parser.close()
    take_read_elements()
    return paragraphs + rows


class _TableRows:
    """The rows of one table of the body as python-docx 0.8 gives them, read row by row (its own
    reading rebuilds the whole table's cells for every row). The cells of all rows form one run
    in which a cell spanning several grid columns repeats once per column and a vertically merged
    cell repeats the cell one grid width before it; row n shows the grid width of cells of that
    run from n times the width, each as its paragraphs' texts joined with line breaks. Rows that
    hold more or fewer cells than the grid therefore shift the following rows, as before. Cells
    of the run that no row has shown yet are bounded: a few spanning cells of a wide grid would
    otherwise make billions of them."""

    def __init__(self, element, out, name):
        self.element, self.out, self.name = element, out, name
        self.width = None
        self.waiting = []       # rows ended before the grid (held until the grid is known)
        self.run = collections.deque()   # cells of the run from the first row not yet shown
        self.recent = collections.deque()  # the last `width` cells of the run, for merged cells
        self.rows = self.shown = 0

    def set_grid(self, grid):
        if self.width is None:
            from docx.oxml.ns import qn
            self.width = len(grid.findall(qn("w:gridCol")))
            self.recent = collections.deque(maxlen=max(self.width, 1))
            for cells in self.waiting:
                self._extend(cells)
            self.waiting = []

    def add(self, row):
        cells = [_table_cell(cell) for cell in row.iterchildren(_W_CELL)]
        self.rows += 1
        if self.width is None:
            self.waiting.append(cells)
        else:
            self._extend(cells)

    def _extend(self, cells):
        for text, span, continued in cells:
            # A span wider than the grid is cut to it: honoured, one cell could fill any number
            # of rows.
            for index in range(min(span, max(self.width, 1))):
                if continued and len(self.recent) == self.width and self.width:
                    text_here = self.recent[0]
                elif index > 0 and self.recent:
                    text_here = self.recent[-1]
                else:
                    text_here = text
                self.recent.append(text_here)
                self.run.append(text_here)
                if len(self.run) > TABLE_MAX_WAITING_CELLS:
                    raise OfficeError(f"{self.name} trop volumineux une fois analysé (un tableau de plus de "
                                      f"{TABLE_MAX_WAITING_CELLS} cellules)")
        while self.shown < self.rows and len(self.run) >= self.width:
            self._show()

    def _show(self):
        cells = [self.run.popleft() for _ in range(min(self.width, len(self.run)))]
        self.out.append(" | ".join(cells))
        self.shown += 1

    def finish(self):
        if self.width is None:
            from docx.oxml.ns import qn
            found = self.element.find(qn("w:tblGrid"))
            if found is None:
                # python-docx refuses a table without a grid; each row shows its own cells.
                self.out.extend(" | ".join(text for text, _, _ in cells) for cells in self.waiting)
                return
            self.set_grid(found)
        while self.shown < self.rows:
            self._show()


_W_MAIN = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
_W_CELL = _W_MAIN + "tc"


def _table_cell(cell):
    """(text, grid columns spanned, whether it continues a vertical merge) of a table cell: its
    own paragraphs' texts joined with line breaks."""
    properties = cell.find(_W_MAIN + "tcPr")
    span, continued = 1, False
    if properties is not None:
        spanned = properties.find(_W_MAIN + "gridSpan")
        if spanned is not None:
            with contextlib.suppress(TypeError, ValueError):
                span = max(0, int(spanned.get(_W_MAIN + "val")))
        merged = properties.find(_W_MAIN + "vMerge")
        continued = merged is not None and merged.get(_W_MAIN + "val", "continue") == "continue"
    text = "\n".join(_word_paragraph_text(p) for p in cell.iterchildren(_W_MAIN + "p"))
    return text, span, continued


@contextlib.contextmanager
def _xml_parts_only(types):
    """python-docx loads every part a relationship reaches, pictures and films included; the
    text needs only the parts it parses, so the others, told by their content types, are left
    packed (as empty parts). The main part is read whole but parsed piece by piece."""
    from docx.opc.constants import CONTENT_TYPE
    from docx.opc.phys_pkg import _ZipPkgReader
    original = _ZipPkgReader.blob_for

    def blob_for(reader, pack_uri):
        name = pack_uri.membername
        if _only_packed(name, types.get(name)):
            return b""
        if types.get(name) == CONTENT_TYPE.WML_DOCUMENT_MAIN:
            with reader._zipf.open(name) as member:
                if isinstance(member, _GuardedMember):
                    member.read_piece_by_piece()
                return member.read()
        return original(reader, pack_uri)
    _ZipPkgReader.blob_for = blob_for
    try:
        yield
    finally:
        _ZipPkgReader.blob_for = original


def _word_paragraph_text(element):
    """The text of a paragraph element's runs, those inside its links included, in document
    order: python-docx before 1.0 leaves the runs of a link out of `Paragraph.text`."""
    from docx.oxml.ns import qn
    run, link = qn("w:r"), qn("w:hyperlink")
    pieces = []
    for child in element:
        if child.tag == run:
            pieces.append(child.text)
        elif child.tag == link:
            pieces.extend(linked.text for linked in child.iterchildren(run))
    return "".join(pieces)


def read_word(path, kind):
    items = _word_items(path, kind)
    return "\n".join(items) if items else "(document vide)"


def index_word(path, kind):
    items = _word_items(path, kind)
    return _grouped_chunks(items, WORD_CHUNK_PARAGRAPHS, "paragraphs", "paragraphes")


def _grouped_chunks(items, size, unit, label):
    chunks = []
    for start in range(0, len(items), size):
        group = items[start:start + size]
        text = "\n".join(group)
        if text.strip():
            chunks.append({"unit": unit, "label": f"{label} {start + 1}-{start + len(group)}",
                           "text": text})
    return chunks


# ---------------------------------------------------------------------------
# Presentations: Office Open XML read and written with zipfile and lxml

NS = {
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
}
PKG_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
CONTENT_TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
REL_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
SLIDE_CONTENT_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml"
EMU_PER_INCH = 914400
_XML_INVALID = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _q(name):
    prefix, local = name.split(":")
    return "{%s}%s" % (NS[prefix], local)


def _parse_xml(data):
    from lxml import etree
    parser = etree.XMLParser(resolve_entities=False, no_network=True, remove_blank_text=False)
    return etree.fromstring(data, parser)


def _serialise_xml(root):
    from lxml import etree
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8", standalone=True)


class _Parts(dict):
    """The parts of a package by name, each inflated at its first use: reading the slides never
    inflates the pictures and films of a presentation."""

    def __init__(self, archive):
        super().__init__()
        self._archive = archive
        self._names = set(archive.namelist())

    def __contains__(self, name):
        return name in self._names or dict.__contains__(self, name)

    def __missing__(self, name):
        data = self[name] = self._archive.read(name)
        return data


class _Package:
    """An Office Open XML package in memory: parts by name, relationships resolved."""

    def __init__(self, data):
        """From the package's bytes, or from an open file read only as its parts are needed."""
        archive = zipfile.ZipFile(io.BytesIO(data) if isinstance(data, bytes) else data)
        self.order = [info.filename for info in archive.infolist()]
        self.parts = _Parts(archive)

    def xml(self, name):
        return _parse_xml(self.parts[name])

    def xml_once(self, name):
        """A part parsed without keeping its bytes: the slides of a long presentation are read
        one after another."""
        tree = self.xml(name)
        dict.pop(self.parts, name, None)
        return tree

    def put(self, name, data):
        if name not in self.parts:
            self.order.append(name)
        self.parts[name] = data

    @staticmethod
    def rels_name(part):
        folder, base = posixpath.split(part)
        return posixpath.join(folder, "_rels", base + ".rels")

    def relationships(self, part):
        """{id: (type, target part)} of a part's internal relationships."""
        name = self.rels_name(part)
        if name not in self.parts:
            return {}
        found = {}
        for rel in self.xml(name).iter("{%s}Relationship" % PKG_RELS_NS):
            if rel.get("TargetMode") == "External":
                continue
            found[rel.get("Id")] = (rel.get("Type", ""), _resolve_target(part, rel.get("Target", "")))
        return found

    def to_bytes(self):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            for name in self.order:
                archive.writestr(name, self.parts[name])
        return out.getvalue()


def _resolve_target(source_part, target):
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(source_part), target))


def _presentation_part(package):
    for rel_type, target in package.relationships("").values():
        if rel_type.endswith("/officeDocument") and target in package.parts:
            return target
    return "ppt/presentation.xml"


def _slide_parts(package, presentation):
    rels = package.relationships(presentation)
    root = package.xml(presentation)
    parts = []
    for slide_id in root.iter(_q("p:sldId")):
        rel = rels.get(slide_id.get(_q("r:id")))
        if rel and rel[1] in package.parts:
            parts.append(rel[1])
    return parts


def _paragraph_text(paragraph):
    pieces = []
    for node in paragraph:
        if node.tag in (_q("a:r"), _q("a:fld")):
            pieces.extend(t.text or "" for t in node.iter(_q("a:t")))
        elif node.tag == _q("a:br"):
            pieces.append("\n")
    return "".join(pieces)


def _shape_texts(container):
    """Texts of the shapes that carry text, in drawing order, groups included."""
    texts = []
    for shape in container:
        if shape.tag == _q("p:grpSp"):
            texts.extend(_shape_texts(shape))
        elif shape.tag == _q("p:sp"):
            body = shape.find(_q("p:txBody"))
            if body is not None:
                text = "\n".join(_paragraph_text(p) for p in body.findall(_q("a:p")))
                if text:
                    texts.append(text)
    return texts


def _slide_texts(path, kind):
    with _readable_copy(path, kind, "pptx") as readable:
        _check_archive(readable, every_member=False)
        with open(readable, "rb") as f:
            package = _Package(f)
            texts = []
            for part in _slide_parts(package, _presentation_part(package)):
                with INFLATION.one_at_a_time():
                    tree = package.xml_once(part).find(_q("p:cSld") + "/" + _q("p:spTree"))
                texts.append("\n".join(_shape_texts(tree)) if tree is not None else "")
                tree = None
    return texts


def read_powerpoint(path, kind):
    slides = _slide_texts(path, kind)
    if not slides:
        return "(présentation vide)"
    return "\n\n".join(f"Diapositive {n}:\n{text}" for n, text in enumerate(slides, 1))


def index_powerpoint(path, kind):
    return [{"unit": "slide", "label": f"diapositive {n}", "text": text}
            for n, text in enumerate(_slide_texts(path, kind), 1) if text.strip()]


# ---------------------------------------------------------------------------
# PDF reading and OCR


def _repair_word_per_line_pdf_text(text):
    return text.replace("\n \n", " ")


def _native_page_text(page):
    return _repair_word_per_line_pdf_text(page.extract_text() or "").strip()


def _ocr_available():
    return bool(REQUEST.get("gateway_url")) and bool(REQUEST.get("auth_token"))


def _pdf_reader(path):
    """The PDF, decrypted when it only has an owner password (its user password is empty), as
    documents protected against copying or printing are."""
    from pypdf import PdfReader
    with open(path, "rb") as f:
        reader = PdfReader(io.BytesIO(f.read()))
    if reader.is_encrypted and not reader.decrypt(""):
        raise OfficeError(PDF_PASSWORD_REQUIRED)
    return reader


def read_pdf(path, kind=None):
    reader = _pdf_reader(path)
    ocr = _ocr_available()
    texts = [_native_page_text(page) for page in reader.pages]
    recognised = _ocr_pages(reader, [n for n, t in enumerate(texts, 1) if not t]) if ocr else {}
    blocks = []
    for number, text in enumerate(texts, 1):
        if text:
            blocks.append(f"Page {number} :\n{text}")
        elif recognised.get(number):
            blocks.append(f"Page {number} (texte obtenu par OCR — vérifie les éventuelles erreurs "
                          f"de reconnaissance) :\n{recognised[number]}")
        elif ocr:
            blocks.append(f"Page {number} : (page image/scan, aucun texte reconnu par l'OCR)")
        else:
            blocks.append(f"Page {number} : (aucun texte extractible — page image/scan ? "
                          "connexion à la plateforme requise pour l'OCR)")
    return "\n\n".join(blocks) if blocks else "(PDF sans page)"


def index_pdf(path, kind=None):
    reader = _pdf_reader(path)
    ocr = _ocr_available()
    count = len(reader.pages)
    texts = []
    for index, page in enumerate(reader.pages, 1):
        texts.append(_native_page_text(page))
        if index % PDF_PROGRESS_EVERY == 0:
            _progress(f"lecture, page {index}/{count}")
    scanned = [n for n, t in enumerate(texts, 1) if not t]
    recognised = _ocr_pages(reader, scanned) if ocr else {}
    chunks = []
    for number, text in enumerate(texts, 1):
        text = text or recognised.get(number, "")
        if text:
            chunks.append({"unit": "page", "label": f"page {number}", "text": text})
    if ocr and OCR_STATS["failed"] > 0:
        # An index that silently lacks the pages whose recognition failed would never be
        # completed: the file is indexed again only when it fails or changes.
        raise OfficeError(f"PDF scanné ({len(scanned)} page(s) en image) : la reconnaissance de "
                          "texte a échoué (plateforme injoignable ou service OCR indisponible)")
    if not chunks and scanned and not ocr:
        raise OfficeError(f"PDF scanné ({len(scanned)} page(s) en image, sans texte) : la "
                          "reconnaissance de texte nécessite d'être connecté à la plateforme")
    return chunks


def _ocr_concurrency():
    raw = REQUEST.get("ocr_concurrency")
    if raw in (None, 0, ""):
        raw = os.environ.get("OCR_CONCURRENCY") or OCR_CONCURRENCY_DEFAULT
    try:
        wanted = int(raw)
    except (TypeError, ValueError):
        wanted = OCR_CONCURRENCY_DEFAULT
    return max(1, min(OCR_CONCURRENCY_MAX, wanted))


def _page_image_bytes(page):
    try:
        return [image.data for image in page.images]
    except Exception:
        return []


def _ocr_images(images):
    return "\n".join(text for text in (_ocr_image_bytes(data) for data in images) if text)


def _ocr_pages(reader, page_numbers):
    """Recognised text by page number. Images are taken here (the PDF library is not
    thread-safe); only the network calls run in the pool, a bounded number ahead."""
    import concurrent.futures
    if not page_numbers:
        return {}
    total = len(page_numbers)
    _progress(f"reconnaissance de texte : 0/{total} page(s)")
    workers = _ocr_concurrency()
    results, pending, done = {}, {}, 0

    def collect(wait_for):
        nonlocal done
        finished, _ = concurrent.futures.wait(pending, return_when=wait_for)
        for future in finished:
            results[pending.pop(future)] = future.result().strip()
            done += 1
            _progress(f"reconnaissance de texte : {done}/{total} page(s)")

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for position, number in enumerate(page_numbers, 1):
            images = _page_image_bytes(reader.pages[number - 1])
            pending[pool.submit(_ocr_images, images)] = number
            if position % PDF_PROGRESS_EVERY == 0:
                _progress(f"préparation des pages scannées : {position}/{total}")
            if len(pending) >= 2 * workers:
                collect(concurrent.futures.FIRST_COMPLETED)
        while pending:
            collect(concurrent.futures.FIRST_COMPLETED)
    return results


@functools.lru_cache(maxsize=1)
def _gateway_ssl_context():
    import ssl
    cert, key, ca = (os.environ.get(name, "") for name in
                     ("AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA"))
    if cert and key and ca:
        # The same mutual TLS as the program's own platform client: its authority only.
        context = ssl.create_default_context(cafile=ca)
        context.load_cert_chain(cert, key)
        return context
    context = ssl.create_default_context()
    with contextlib.suppress(Exception):
        import certifi
        context.load_verify_locations(certifi.where())
    return context


def _ocr_opener(base_url):
    # No redirect handler: the bearer token must not follow a redirect to another host.
    import urllib.request
    opener = urllib.request.OpenerDirector()
    handlers = [urllib.request.ProxyHandler(), urllib.request.HTTPHandler(),
                urllib.request.HTTPDefaultErrorHandler(), urllib.request.HTTPErrorProcessor()]
    if base_url.lower().startswith("https://"):
        handlers.append(urllib.request.HTTPSHandler(context=_gateway_ssl_context()))
    for handler in handlers:
        opener.add_handler(handler)
    return opener


def _ocr_image_bytes(data):
    import urllib.request
    base_url = str(REQUEST.get("gateway_url") or "").rstrip("/")
    token = str(REQUEST.get("auth_token") or "")
    if not data or not base_url or not token:
        return ""
    with _OCR_STATS_LOCK:
        OCR_STATS["calls"] += 1
    try:
        request = urllib.request.Request(base_url + "/ocr", data=bytes(data), method="POST", headers={
            "Authorization": "Bearer " + token,
            "Content-Type": "application/octet-stream",
            "X-Client": str(REQUEST.get("client") or "desktop"),
        })
        with _ocr_opener(base_url).open(request, timeout=OCR_TIMEOUT_S) as response:
            answer = json.loads(response.read())
        text = answer.get("text") if isinstance(answer, dict) else None
        if not isinstance(text, str):
            raise ValueError("réponse OCR sans texte")
        return text.strip()
    except Exception:
        with _OCR_STATS_LOCK:
            OCR_STATS["failed"] += 1
        return ""


# ---------------------------------------------------------------------------
# Plain text files (index only)


def _decode_text(data):
    for encoding in ("utf-8-sig", "cp1252"):
        try:
            return data.decode(encoding)
        except UnicodeDecodeError:
            pass
    return data.decode("utf-8", "replace")


def index_text(path, kind=None):
    with open(path, "rb") as f:
        lines = _decode_text(f.read()).splitlines()
    return _grouped_chunks(lines, TEXT_CHUNK_LINES, "lines", "lignes")


# ---------------------------------------------------------------------------
# Saving: a temporary file beside the target, renamed over it


def _save_atomically(path, write):
    """Writes through `write(stream)` into a new file of the target's opened folder, then swaps
    it in: a failure at any point leaves the document as it was."""
    folder, name = _parent_of(path)
    temporary, fd = _new_temporary(folder, name)
    try:
        with os.fdopen(fd, "wb") as stream:
            write(stream)
            stream.flush()
            os.fchmod(stream.fileno(), _mode_for(folder, name))
            os.fsync(stream.fileno())
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary, dir_fd=folder)
        raise


def _new_temporary(folder, name):
    """A hidden name carrying the program's mark, as the core gives its own temporary files, and
    short enough in bytes for any file system's limit whatever the target's name."""
    stem = os.fsencode(name)[:200]
    for _ in range(100):
        temporary = os.fsencode(TEMP_FILE_MARK + os.urandom(8).hex() + "-") + stem
        try:
            return temporary, os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                      | os.O_CLOEXEC, 0o600, dir_fd=folder)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), name)


def _mode_for(folder, name):
    try:
        return stat.S_IMODE(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


# ---------------------------------------------------------------------------
# Writers


def write_excel(path):
    existing = TARGET.existing()
    if TARGET.kind == "ole":
        raise OfficeError(XLS_WRITE_REFUSED)
    _check_archive(existing)
    import openpyxl
    from openpyxl.utils.cell import column_index_from_string, coordinate_from_string
    with open(existing, "rb") as f:
        workbook = openpyxl.load_workbook(io.BytesIO(f.read()), keep_vba=path.lower().endswith(".xlsm"))
    wanted = REQUEST.get("sheet")
    name = wanted if isinstance(wanted, str) and wanted else workbook.active.title
    sheet = workbook[name] if name in workbook.sheetnames else workbook.active
    cell_ref = REQUEST.get("cell")
    if not isinstance(cell_ref, str):
        raise OfficeError(CELL_REQUIRED)
    column, row = coordinate_from_string(cell_ref)
    cell = sheet.cell(row=row, column=column_index_from_string(column))
    old, new = cell.value, REQUEST.get("value")
    cell.value = new
    _save_atomically(path, workbook.save)
    return f"{sheet.title}!{cell_ref} : {old} → {new}"


def write_word(path):
    import docx
    paragraphs = _as_list(REQUEST.get("paragraphs"))
    document = docx.Document()
    for paragraph in paragraphs:
        document.add_paragraph(str(paragraph))
    _save_atomically(path, document.save)
    return f"Écrit : {path} ({len(paragraphs)} paragraphe(s))"


def write_powerpoint(path):
    slides = _as_list(REQUEST.get("slides"))
    if TARGET.opened is not None:
        _check_archive(TARGET.opened)  # a damaged presentation is refused, never replaced
    if TARGET.kind == "pptx":
        with open(TARGET.existing(), "rb") as f:
            package = _Package(f.read())
    else:
        package = _new_presentation()
    presentation = _presentation_part(package)
    layout = _new_slide_layout(package, presentation)
    for slide in slides:
        _add_slide(package, presentation, layout, slide.get("title"), slide.get("body"))
    _save_atomically(path, lambda stream: stream.write(package.to_bytes()))
    return f"Écrit : {path} ({len(slides)} diapositive(s) ajoutée(s))"


def _pt(centimetres):
    return centimetres * 72 / 2.54


def _centimetres_or_none(value):
    if value is None or isinstance(value, bool):
        return None
    number = float(value)
    return number if number else None


def write_pdf(path):
    pages = REQUEST.get("pages")
    if not isinstance(pages, list) or not pages:
        raise OfficeError(PAGES_REQUIRED)
    from pypdf import PdfReader, PdfWriter
    new_pages = PdfReader(io.BytesIO(_render_pages_to_pdf_bytes(pages))).pages
    extend = TARGET.kind == "pdf"
    existing = _pdf_reader(TARGET.existing()) if extend else None  # alive until written, like every source
    writer = PdfWriter()
    if existing is not None:
        writer.append(existing)
    for page in new_pages:
        writer.add_page(page)
    _save_atomically(path, writer.write)
    verb = "complété" if extend else "créé"
    return (f"PDF {verb} : {path} ({len(pages)} page(s) ajoutée(s), "
            f"{len(writer.pages)} page(s) au total)")


def merge_pdf(path):
    sources = REQUEST.get("sources")
    if not isinstance(sources, list) or not sources:
        raise OfficeError(SOURCES_REQUIRED)
    if not all(isinstance(source, str) and source for source in sources):
        # open() would take a number for a file descriptor of this process
        raise OfficeError(SOURCE_PATHS_REQUIRED)
    from pypdf import PdfWriter
    # Every source is in memory before the target is touched: the target may be a source.
    readers = [_pdf_reader(source) for source in sources]
    writer = PdfWriter()
    for reader in readers:
        for page in reader.pages:
            writer.add_page(page)
    _save_atomically(path, writer.write)
    return (f"PDF fusionné : {path} ({len(sources)} fichier(s) source, "
            f"{len(writer.pages)} page(s) au total)")


# ---------------------------------------------------------------------------
# New PDF pages

A4_WIDTH, A4_HEIGHT = 595.28, 841.89
PDF_MARGIN = _pt(2)
PDF_FONT, PDF_FONT_SIZE, PDF_LINE_HEIGHT, PDF_WRAP_CHARS = "Helvetica", 11, 14, 95


def _render_pages_to_pdf_bytes(pages):
    from reportlab.pdfgen import canvas
    out = io.BytesIO()
    drawing = canvas.Canvas(out, pagesize=(A4_WIDTH, A4_HEIGHT))
    for element in pages:
        if isinstance(element, dict) and "image" in element:
            _draw_image_page(drawing, element)
        else:
            _draw_text_pages(drawing, element if isinstance(element, str) else str(element))
        drawing.showPage()
    drawing.save()
    return out.getvalue()


def _draw_image_page(drawing, element):
    from reportlab.lib.utils import ImageReader
    if not isinstance(element["image"], str) or not element["image"]:
        raise OfficeError(IMAGE_REQUIRED)
    image = ImageReader(element["image"])
    pixels_w, pixels_h = image.getSize()
    width = _centimetres_or_none(element.get("width"))
    height = _centimetres_or_none(element.get("height"))
    box_w = _pt(width) if width else None
    box_h = _pt(height) if height else None
    if box_w is None and box_h is None:
        box_w, box_h = A4_WIDTH - 2 * PDF_MARGIN, A4_HEIGHT - 2 * PDF_MARGIN
    scales = [s for s in (box_w and box_w / pixels_w, box_h and box_h / pixels_h) if s]
    scale = min(scales)
    draw_w, draw_h = pixels_w * scale, pixels_h * scale
    drawing.drawImage(image, (A4_WIDTH - draw_w) / 2, (A4_HEIGHT - draw_h) / 2,
                      draw_w, draw_h, mask="auto")


def _draw_text_pages(drawing, text):
    top = A4_HEIGHT - PDF_MARGIN
    drawing.setFont(PDF_FONT, PDF_FONT_SIZE)
    y = top
    for line in _wrapped_lines(text):
        if y < PDF_MARGIN:
            drawing.showPage()
            drawing.setFont(PDF_FONT, PDF_FONT_SIZE)
            y = top
        drawing.drawString(PDF_MARGIN, y, line)
        y -= PDF_LINE_HEIGHT


def _wrapped_lines(text):
    lines = []
    for line in text.split("\n"):
        lines.extend(_wrap_line(line) or [""])
    return lines


def _wrap_line(line):
    # 95 characters, and never wider than the space between the margins: a line of
    # capitals or wide letters would otherwise run off the page and be lost.
    from reportlab.pdfbase.pdfmetrics import stringWidth
    usable = A4_WIDTH - 2 * PDF_MARGIN
    for width in range(PDF_WRAP_CHARS, 0, -1):
        pieces = textwrap.wrap(line, width)
        if all(stringWidth(p, PDF_FONT, PDF_FONT_SIZE) <= usable for p in pieces):
            return pieces
    return textwrap.wrap(line, 1)


# ---------------------------------------------------------------------------
# Stamping an image on a PDF page

_PDF_IMAGE_ANCHORS = ("top-left", "top-center", "top-right", "center-left", "center",
                      "center-right", "bottom-left", "bottom-center", "bottom-right")
STAMP_MARGIN = _pt(1.5)
STAMP_DEFAULT_WIDTH_CM = 4


def insert_pdf_image(path):
    if TARGET.kind != "pdf":
        raise OfficeError(INSERT_NEEDS_PDF)
    image_path = REQUEST.get("image")
    if not isinstance(image_path, str) or not image_path:
        raise OfficeError(IMAGE_REQUIRED)
    page_arg = REQUEST.get("page")
    page_arg = -1 if page_arg is None else page_arg
    if not isinstance(page_arg, int) or isinstance(page_arg, bool):
        raise OfficeError(PAGE_NOT_INTEGER)
    from pypdf import PdfWriter
    source = _pdf_reader(TARGET.existing())  # alive until written: the writer tells sources apart by id()
    writer = PdfWriter()
    writer.append(source)
    count = len(writer.pages)
    index = page_arg - 1 if page_arg > 0 else count + page_arg
    if not 0 <= index < count:
        raise OfficeError(f"page {page_arg} hors limites (ce PDF a {count} page(s))")
    page = writer.pages[index]
    page.merge_page(_image_overlay(page.mediabox, image_path))
    _save_atomically(path, writer.write)
    return f"Image insérée : {path} (page {index + 1}/{count})"


def _image_overlay(mediabox, image_path):
    from pypdf import PdfReader
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfgen import canvas
    image = ImageReader(image_path)
    pixels_w, pixels_h = image.getSize()
    page_w, page_h = float(mediabox.width), float(mediabox.height)
    width = _centimetres_or_none(REQUEST.get("width"))
    height = _centimetres_or_none(REQUEST.get("height"))
    if width is None and height is None:
        width = STAMP_DEFAULT_WIDTH_CM
    draw_w = _pt(width) if width else _pt(height) * pixels_w / pixels_h
    draw_h = _pt(height) if height else _pt(width) * pixels_h / pixels_w
    x_cm, y_cm = REQUEST.get("x"), REQUEST.get("y")
    if x_cm is not None or y_cm is not None:
        x = _pt(float(x_cm)) if x_cm is not None else page_w - draw_w - STAMP_MARGIN
        y = _pt(float(y_cm)) if y_cm is not None else STAMP_MARGIN
    else:
        position = REQUEST.get("position")
        x, y = _anchor_to_xy(page_w, page_h, draw_w, draw_h,
                             "bottom-right" if position is None else position, STAMP_MARGIN)
    # The overlay shares the page's coordinates, whose origin need not be (0, 0).
    left, bottom = float(mediabox.left), float(mediabox.bottom)
    out = io.BytesIO()
    drawing = canvas.Canvas(out, pagesize=(left + page_w, bottom + page_h))
    drawing.drawImage(image, left + x, bottom + y, draw_w, draw_h,
                      mask="auto", preserveAspectRatio=True)
    drawing.showPage()
    drawing.save()
    return PdfReader(io.BytesIO(out.getvalue())).pages[0]


def _anchor_to_xy(page_width, page_height, draw_width, draw_height, anchor, margin):
    if anchor not in _PDF_IMAGE_ANCHORS:
        raise OfficeError(f"position inconnue : {anchor!r} (valeurs possibles : "
                          f"{', '.join(_PDF_IMAGE_ANCHORS)})")
    vertical, horizontal = ("center", "center") if anchor == "center" else anchor.split("-")
    x = {"left": margin, "center": (page_width - draw_width) / 2,
         "right": page_width - draw_width - margin}[horizontal]
    y = {"top": page_height - draw_height - margin, "center": (page_height - draw_height) / 2,
         "bottom": margin}[vertical]
    return x, y


# ---------------------------------------------------------------------------
# Slides: the default presentation and the addition of slides

_PRESENTATION_NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
                    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
                    'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
_CT = "application/vnd.openxmlformats-officedocument."
_GROUP_HEADER = ('<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
                 '<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/>'
                 '<a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>')


def _placeholder_xml(shape_id, name, ph, x=None, y=None, cx=None, cy=None):
    geometry = ("<p:spPr/>" if x is None else
                f'<p:spPr><a:xfrm><a:off x="{x}" y="{y}"/><a:ext cx="{cx}" cy="{cy}"/></a:xfrm>'
                '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>')
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{shape_id}" name="{name}"/><p:cNvSpPr>'
            f'<a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr>{ph}</p:nvPr></p:nvSpPr>{geometry}'
            '<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="fr-FR"/></a:p>'
            '</p:txBody></p:sp>')


def _layout_xml(layout_type, name, shapes):
    return (f'<p:sldLayout {_PRESENTATION_NS} type="{layout_type}" preserve="1">'
            f'<p:cSld name="{name}"><p:spTree>{_GROUP_HEADER}{shapes}</p:spTree></p:cSld>'
            '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>')


def _theme_xml():
    colours = [("dk1", '<a:sysClr val="windowText" lastClr="000000"/>'),
               ("lt1", '<a:sysClr val="window" lastClr="FFFFFF"/>'),
               ("dk2", '<a:srgbClr val="1F497D"/>'), ("lt2", '<a:srgbClr val="EEECE1"/>'),
               ("accent1", '<a:srgbClr val="4F81BD"/>'), ("accent2", '<a:srgbClr val="C0504D"/>'),
               ("accent3", '<a:srgbClr val="9BBB59"/>'), ("accent4", '<a:srgbClr val="8064A2"/>'),
               ("accent5", '<a:srgbClr val="4BACC6"/>'), ("accent6", '<a:srgbClr val="F79646"/>'),
               ("hlink", '<a:srgbClr val="0000FF"/>'), ("folHlink", '<a:srgbClr val="800080"/>')]
    scheme = "".join(f"<a:{n}>{c}</a:{n}>" for n, c in colours)
    font = '<a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/>'
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    line = f'<a:ln w="9525">{fill}</a:ln>'
    return ('<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Orvel">'
            f'<a:themeElements><a:clrScheme name="Orvel">{scheme}</a:clrScheme>'
            f'<a:fontScheme name="Orvel"><a:majorFont>{font}</a:majorFont>'
            f'<a:minorFont>{font}</a:minorFont></a:fontScheme>'
            f'<a:fmtScheme name="Orvel"><a:fillStyleLst>{fill * 3}</a:fillStyleLst>'
            f'<a:lnStyleLst>{line * 3}</a:lnStyleLst>'
            f'<a:effectStyleLst>{"<a:effectStyle><a:effectLst/></a:effectStyle>" * 3}'
            f'</a:effectStyleLst><a:bgFillStyleLst>{fill * 3}</a:bgFillStyleLst></a:fmtScheme>'
            '</a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>')


def _master_xml():
    text_colour = '<a:solidFill><a:schemeClr val="tx1"/></a:solidFill>'
    title_style = (f'<a:lvl1pPr algn="ctr"><a:defRPr sz="4000">{text_colour}'
                   '<a:latin typeface="+mj-lt"/></a:defRPr></a:lvl1pPr>')
    body_style = ('<a:lvl1pPr marL="342900" indent="-342900"><a:spcBef><a:spcPct val="20000"/>'
                  '</a:spcBef><a:buFont typeface="Arial"/><a:buChar char="•"/>'
                  f'<a:defRPr sz="2400">{text_colour}<a:latin typeface="+mn-lt"/></a:defRPr>'
                  '</a:lvl1pPr>')
    shapes = (_placeholder_xml(2, "Title Placeholder 1", '<p:ph type="title"/>',
                               457200, 274638, 8229600, 1143000)
              + _placeholder_xml(3, "Text Placeholder 2", '<p:ph type="body" idx="1"/>',
                                 457200, 1600200, 8229600, 4525963))
    return (f'<p:sldMaster {_PRESENTATION_NS}><p:cSld><p:bg><p:bgRef idx="1001">'
            f'<a:schemeClr val="bg1"/></p:bgRef></p:bg><p:spTree>{_GROUP_HEADER}{shapes}'
            '</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" '
            'accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" '
            'accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>'
            '<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/>'
            '<p:sldLayoutId id="2147483650" r:id="rId2"/></p:sldLayoutIdLst>'
            f'<p:txStyles><p:titleStyle>{title_style}</p:titleStyle>'
            f'<p:bodyStyle>{body_style}</p:bodyStyle><p:otherStyle><a:defPPr>'
            '<a:defRPr lang="fr-FR"/></a:defPPr></p:otherStyle></p:txStyles></p:sldMaster>')


def _rels_xml(relationships):
    items = "".join(f'<Relationship Id="{rid}" Type="{REL_TYPE}{kind}" Target="{target}"/>'
                    for rid, kind, target in relationships)
    return f'<Relationships xmlns="{PKG_RELS_NS}">{items}</Relationships>'


def _new_presentation():
    """A presentation without slides: one master, the layouts "Title Slide" and
    "Title and Content" (the one new slides use), 4:3 like the usual default."""
    overrides = [("/ppt/presentation.xml", _CT + "presentationml.presentation.main+xml"),
                 ("/ppt/slideMasters/slideMaster1.xml", _CT + "presentationml.slideMaster+xml"),
                 ("/ppt/slideLayouts/slideLayout1.xml", _CT + "presentationml.slideLayout+xml"),
                 ("/ppt/slideLayouts/slideLayout2.xml", _CT + "presentationml.slideLayout+xml"),
                 ("/ppt/theme/theme1.xml", _CT + "theme+xml"),
                 ("/ppt/presProps.xml", _CT + "presentationml.presProps+xml"),
                 ("/ppt/viewProps.xml", _CT + "presentationml.viewProps+xml"),
                 ("/ppt/tableStyles.xml", _CT + "presentationml.tableStyles+xml")]
    content_types = (f'<Types xmlns="{CONTENT_TYPES_NS}">'
                     '<Default Extension="rels" '
                     'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                     '<Default Extension="xml" ContentType="application/xml"/>'
                     + "".join(f'<Override PartName="{n}" ContentType="{t}"/>' for n, t in overrides)
                     + "</Types>")
    title_slide = _layout_xml("title", "Title Slide",
                              _placeholder_xml(2, "Title 1", '<p:ph type="ctrTitle"/>',
                                               685800, 2130425, 7772400, 1470025)
                              + _placeholder_xml(3, "Subtitle 2", '<p:ph type="subTitle" idx="1"/>',
                                                 1371600, 3886200, 6400800, 1752600))
    title_content = _layout_xml("obj", "Title and Content",
                                _placeholder_xml(2, "Title 1", '<p:ph type="title"/>')
                                + _placeholder_xml(3, "Content Placeholder 2", '<p:ph idx="1"/>'))
    to_master = [("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")]
    files = [
        ("[Content_Types].xml", content_types),
        ("_rels/.rels", _rels_xml([("rId1", "officeDocument", "ppt/presentation.xml")])),
        ("ppt/presentation.xml",
         f'<p:presentation {_PRESENTATION_NS} saveSubsetFonts="1"><p:sldMasterIdLst>'
         '<p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>'
         '<p:sldSz cx="9144000" cy="6858000" type="screen4x3"/>'
         '<p:notesSz cx="6858000" cy="9144000"/></p:presentation>'),
        ("ppt/_rels/presentation.xml.rels",
         _rels_xml([("rId1", "slideMaster", "slideMasters/slideMaster1.xml"),
                    ("rId2", "theme", "theme/theme1.xml"),
                    ("rId3", "presProps", "presProps.xml"),
                    ("rId4", "viewProps", "viewProps.xml"),
                    ("rId5", "tableStyles", "tableStyles.xml")])),
        ("ppt/presProps.xml", f"<p:presentationPr {_PRESENTATION_NS}/>"),
        ("ppt/viewProps.xml", f'<p:viewPr {_PRESENTATION_NS}><p:gridSpacing cx="76200" cy="76200"/>'
                              "</p:viewPr>"),
        ("ppt/tableStyles.xml", '<a:tblStyleLst xmlns:a="http://schemas.openxmlformats.org/'
                                'drawingml/2006/main" def="{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"/>'),
        ("ppt/theme/theme1.xml", _theme_xml()),
        ("ppt/slideMasters/slideMaster1.xml", _master_xml()),
        ("ppt/slideMasters/_rels/slideMaster1.xml.rels",
         _rels_xml([("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                    ("rId2", "slideLayout", "../slideLayouts/slideLayout2.xml"),
                    ("rId3", "theme", "../theme/theme1.xml")])),
        ("ppt/slideLayouts/slideLayout1.xml", title_slide),
        ("ppt/slideLayouts/_rels/slideLayout1.xml.rels", _rels_xml(to_master)),
        ("ppt/slideLayouts/slideLayout2.xml", title_content),
        ("ppt/slideLayouts/_rels/slideLayout2.xml.rels", _rels_xml(to_master)),
    ]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in files:
            archive.writestr(name, '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + text)
    return _Package(out.getvalue())


def _new_slide_layout(package, presentation):
    """The layout of new slides: the first master's second layout, or its only one."""
    rels = package.relationships(presentation)
    masters = package.xml(presentation).iter(_q("p:sldMasterId"))
    master = next((rels[m.get(_q("r:id"))][1] for m in masters if m.get(_q("r:id")) in rels), None)
    if master is None:
        raise OfficeError("présentation sans masque de diapositives")
    master_rels = package.relationships(master)
    layouts = [master_rels[item.get(_q("r:id"))][1]
               for item in package.xml(master).iter(_q("p:sldLayoutId"))
               if item.get(_q("r:id")) in master_rels]
    if not layouts:
        raise OfficeError("présentation sans mise en page de diapositive")
    return layouts[1] if len(layouts) > 1 else layouts[0]


def _layout_placeholders(package, layout):
    """The layout's placeholders that a new slide receives (not date, footer or number)."""
    tree = package.xml(layout).find(_q("p:cSld") + "/" + _q("p:spTree"))
    found = []
    for shape in tree if tree is not None else []:
        ph = shape.find(".//" + _q("p:nvPr") + "/" + _q("p:ph"))
        if ph is not None and ph.get("type") not in ("dt", "ftr", "sldNum"):
            found.append(ph)
    return found


def _fill_text_body(body, text):
    from lxml import etree
    if body.find(_q("a:bodyPr")) is None:
        etree.SubElement(body, _q("a:bodyPr"))
        etree.SubElement(body, _q("a:lstStyle"))
    for line in _XML_INVALID.sub("", text).replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        paragraph = etree.SubElement(body, _q("a:p"))
        for i, piece in enumerate(line.split("\v")):
            if i:
                etree.SubElement(paragraph, _q("a:br"))
            if piece:
                run = etree.SubElement(paragraph, _q("a:r"))
                etree.SubElement(run, _q("a:rPr"), lang="fr-FR")
                etree.SubElement(run, _q("a:t")).text = piece
    return body


def _placeholder_shape(tree, shape_id, layout_ph, name):
    from lxml import etree
    shape = etree.SubElement(tree, _q("p:sp"))
    nv = etree.SubElement(shape, _q("p:nvSpPr"))
    etree.SubElement(nv, _q("p:cNvPr"), id=str(shape_id), name=f"{name} {shape_id - 1}")
    locks = etree.SubElement(etree.SubElement(nv, _q("p:cNvSpPr")), _q("a:spLocks"))
    locks.set("noGrp", "1")
    ph = etree.SubElement(etree.SubElement(nv, _q("p:nvPr")), _q("p:ph"))
    for key, value in layout_ph.attrib.items():
        ph.set(key, value)
    etree.SubElement(shape, _q("p:spPr"))
    return shape


def _text_box(tree, shape_id, text, x, y, cx, cy):
    from lxml import etree
    shape = etree.SubElement(tree, _q("p:sp"))
    nv = etree.SubElement(shape, _q("p:nvSpPr"))
    etree.SubElement(nv, _q("p:cNvPr"), id=str(shape_id), name=f"TextBox {shape_id - 1}")
    etree.SubElement(nv, _q("p:cNvSpPr"), txBox="1")
    etree.SubElement(nv, _q("p:nvPr"))
    geometry = etree.SubElement(shape, _q("p:spPr"))
    xfrm = etree.SubElement(geometry, _q("a:xfrm"))
    etree.SubElement(xfrm, _q("a:off"), x=str(x), y=str(y))
    etree.SubElement(xfrm, _q("a:ext"), cx=str(cx), cy=str(cy))
    etree.SubElement(etree.SubElement(geometry, _q("a:prstGeom"), prst="rect"), _q("a:avLst"))
    etree.SubElement(geometry, _q("a:noFill"))
    body = etree.SubElement(shape, _q("p:txBody"))
    etree.SubElement(body, _q("a:bodyPr"), wrap="square")
    etree.SubElement(body, _q("a:lstStyle"))
    _fill_text_body(body, text)


def _slide_xml(package, layout, title, body):
    """A slide built on the layout: its placeholders cloned, the title in the title
    placeholder, the body in placeholder 1 (or in a text box when there is no second
    placeholder)."""
    from lxml import etree
    root = _parse_xml(f'<p:sld {_PRESENTATION_NS}><p:cSld><p:spTree>{_GROUP_HEADER}'
                      '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>'
                      '</p:sld>')
    tree = root.find(_q("p:cSld") + "/" + _q("p:spTree"))
    placeholders = _layout_placeholders(package, layout)
    title_text, body_text = _cell_text(title), _cell_text(body)
    next_id = 2
    title_done = body_done = False
    for ph in placeholders:
        is_title = ph.get("type") in ("title", "ctrTitle")
        is_body = len(placeholders) > 1 and ph.get("idx") == "1"
        shape = _placeholder_shape(tree, next_id, ph, "Title" if is_title else "Placeholder")
        text = title_text if is_title and not title_done else body_text if is_body else ""
        _fill_text_body(etree.SubElement(shape, _q("p:txBody")), text)
        title_done = title_done or is_title
        body_done = body_done or is_body
        next_id += 1
    if not title_done and title_text:
        _text_box(tree, next_id, title_text, EMU_PER_INCH, EMU_PER_INCH // 2,
                  8 * EMU_PER_INCH, EMU_PER_INCH)
        next_id += 1
    if not body_done:
        _text_box(tree, next_id, body_text, EMU_PER_INCH, 2 * EMU_PER_INCH,
                  8 * EMU_PER_INCH, 4 * EMU_PER_INCH)
    return _serialise_xml(root)


def _add_slide(package, presentation, layout, title, body):
    from lxml import etree
    number = 1
    while f"ppt/slides/slide{number}.xml" in package.parts:
        number += 1
    part = f"ppt/slides/slide{number}.xml"
    package.put(part, _slide_xml(package, layout, title, body))
    layout_target = posixpath.relpath(layout, posixpath.dirname(part))
    package.put(package.rels_name(part), _rels_xml([("rId1", "slideLayout", layout_target)]).encode())

    types = package.xml("[Content_Types].xml")
    etree.SubElement(types, "{%s}Override" % CONTENT_TYPES_NS, PartName="/" + part,
                     ContentType=SLIDE_CONTENT_TYPE)
    package.put("[Content_Types].xml", _serialise_xml(types))

    rels_name = package.rels_name(presentation)
    rels = package.xml(rels_name) if rels_name in package.parts else _parse_xml(_rels_xml([]))
    used = {rel.get("Id") for rel in rels}
    rid = next(f"rId{k}" for k in range(1, len(used) + 2) if f"rId{k}" not in used)
    etree.SubElement(rels, "{%s}Relationship" % PKG_RELS_NS, Id=rid, Type=REL_TYPE + "slide",
                     Target=posixpath.relpath(part, posixpath.dirname(presentation)))
    package.put(rels_name, _serialise_xml(rels))

    root = package.xml(presentation)
    slide_list = root.find(_q("p:sldIdLst"))
    if slide_list is None:
        slide_list = etree.Element(_q("p:sldIdLst"))
        anchors = [root.find(_q(n)) for n in
                   ("p:sldMasterIdLst", "p:notesMasterIdLst", "p:handoutMasterIdLst")]
        last = [a for a in anchors if a is not None]
        if last:
            last[-1].addnext(slide_list)
        else:
            root.insert(0, slide_list)
    ids = [int(s.get("id", "0")) for s in slide_list.iter(_q("p:sldId"))]
    entry = etree.SubElement(slide_list, _q("p:sldId"), id=str(max(ids + [255]) + 1))
    entry.set(_q("r:id"), rid)
    package.put(presentation, _serialise_xml(root))


# ---------------------------------------------------------------------------

READERS = {
    "excel": read_excel,
    "word": read_word,
    "powerpoint": read_powerpoint,
    "pdf": read_pdf,
}
PASSAGE_READERS = {
    "excel": index_excel,
    "word": index_word,
    "powerpoint": index_powerpoint,
    "pdf": index_pdf,
    "text": index_text,
}
WRITERS = {
    "write_cell": write_excel,
    "write_docx": write_word,
    "write_pptx": write_powerpoint,
    "write_pdf": write_pdf,
    "merge_pdf": merge_pdf,
    "insert_pdf_image": insert_pdf_image,
}

if __name__ == "__main__":
    sys.exit(main())
