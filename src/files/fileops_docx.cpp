// Word documents: a minimal Office Open XML package written with libzip, and the plain text of a
// document's body read back with libzip and pugixml.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <pugixml.hpp>

#include "base/text.hpp"
#include "files/confined_entry.hpp"
#include "files/fileops.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnreadable = "docx illisible : ";
constexpr const char* kWriteFailed = "écriture docx : ";
// Bound on the inflated package relationships. Exceeding it is not reported: main_part_name then
// uses the default part name.
constexpr std::uint64_t kMaxRelationshipsBytes = 1024 * 1024;

constexpr const char* kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Accepted on reading as an equal of kMainNamespace; the writer uses kMainNamespace alone.
constexpr const char* kStrictMainNamespace = "http://purl.oclc.org/ooxml/wordprocessingml/main";

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

FileOpError unreadable(std::string cause) { return own_io_error(kUnreadable + cause); }
FileOpError write_failed(std::string cause) { return own_io_error(kWriteFailed + cause); }

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// ---- writing ------------------------------------------------------------------------------------

// Character data of one paragraph. Line feeds are removed; a carriage return is written as a
// character reference, because a raw one would come back as a line feed once a reader normalises
// line ends. C0 controls other than tab cannot appear in XML 1.0 at all (a document holding one
// does not open), so they are left out.
std::string paragraph_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Converting first keeps invalid bytes out of the XML. The text "a\r\nb<c" comes out as
    // "a&#13;b&lt;c".
    for (char c : to_valid_utf8(text)) {
        switch (c) {
            case '\n': break;
            case '\r': out += "&#13;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would compare as
                // negative and every non-ASCII character would be dropped.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') break;
                out += c;
        }
    }
    return out;
}

// Each string becomes exactly one paragraph with one run, even an empty string. An empty list
// gives a body that holds only the section properties.
std::string document_xml(const std::vector<std::string>& paragraphs) {
    std::string xml = kXmlDeclaration;
    xml += "<w:document xmlns:w=\"";
    xml += kMainNamespace;
    xml += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
    for (const std::string& text : paragraphs) {
        // xml:space="preserve" makes readers keep spaces at the start and end of the text.
        xml += "<w:p><w:r><w:t xml:space=\"preserve\">";
        xml += paragraph_xml_text(text);
        xml += "</w:t></w:r></w:p>";
    }
    // The section properties must be the last child of the body, so they follow the paragraphs.
    xml +=
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
        "<w:pgMar w:top=\"1417\" w:right=\"1417\" w:bottom=\"1417\" w:left=\"1417\" w:header=\"708\" "
        "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return xml;
}

// The trailing Z states UTC, which is why gmtime_r is used rather than local time. A four-digit
// year gives 20 characters plus the terminator, well within the buffer.
std::string utc_now_w3cdtf() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// One package entry. zip_package passes xml to libzip without copying it, so a Part must stay
// alive and unchanged until the archive is closed.
struct Part {
    const char* name;
    std::string xml;
};

// The entry names, the PartName overrides and the relationship targets describe the same files and
// must change together. Targets are relative to the folder that holds the _rels folder:
// "styles.xml" in word/_rels/document.xml.rels means word/styles.xml.
std::vector<Part> package_parts(const std::vector<std::string>& paragraphs) {
    const std::string decl = kXmlDeclaration;
    // Taken once so that the created and modified times are equal.
    const std::string now = utc_now_w3cdtf();
    return {
        {"[Content_Types].xml",
         decl +
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
             "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
             "<Override PartName=\"/word/settings.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
             "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/"
             "vnd.openxmlformats-package.core-properties+xml\"/>"
             "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
             "</Types>"},
        {"_rels/.rels",
         decl +
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
             "relationships/officeDocument\" Target=\"word/document.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
             "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
             "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
             "relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
             "</Relationships>"},
        {"word/document.xml", document_xml(paragraphs)},
        {"word/_rels/document.xml.rels",
         decl +
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
             "relationships/styles\" Target=\"styles.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
             "relationships/settings\" Target=\"settings.xml\"/>"
             "</Relationships>"},
        {"word/styles.xml",
         decl + "<w:styles xmlns:w=\"" + kMainNamespace +
             "\"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
             "<w:lang w:val=\"fr-FR\" w:eastAsia=\"en-US\" w:bidi=\"ar-SA\"/></w:rPr></w:rPrDefault>"
             "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr>"
             "</w:pPrDefault></w:docDefaults>"
             "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
             "<w:qFormat/></w:style></w:styles>"},
        {"word/settings.xml",
         decl + "<w:settings xmlns:w=\"" + kMainNamespace +
             "\"><w:defaultTabStop w:val=\"708\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
             "<w:compat><w:compatSetting w:name=\"compatibilityMode\" "
             "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat></w:settings>"},
        {"docProps/core.xml",
         decl +
             "<cp:coreProperties "
             "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
             "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
             "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
             now + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
             "</dcterms:modified></cp:coreProperties>"},
        {"docProps/app.xml",
         decl +
             "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
             "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
             "<Application>ORVEL</Application></Properties>"},
    };
}

// Zips the parts into memory; errors are the writer's texts.
FileResult<std::string> zip_package(const std::vector<Part>& parts) {
    // Builds the archive in a growing memory source, closes it so that libzip writes into that
    // source, then reads the finished bytes back. No file is touched, so a failure here leaves the
    // disk as it was.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return write_failed(text);
    }
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        // The archive takes over the source only when opening succeeds, so on failure it is still
        // ours to free.
        zip_source_free(buffer);
        return write_failed(text);
    }
    zip_error_fini(&error);
    zip_source_keep(buffer);  // the archive's bytes are read back from it after zip_close

    // Undoes both references to the buffer: zip_discard drops the archive's and zip_source_free
    // drops the one kept above. The message is taken as a std::string because zip_strerror points
    // into the archive, which is gone by the time the text is used.
    auto abandon = [&](std::string text) {
        zip_discard(archive);
        zip_source_free(buffer);
        return write_failed(std::move(text));
    };
    for (const Part& part : parts) {
        // The final 0 tells libzip not to free the data. The source only points at part.xml, whose
        // bytes are consumed during zip_close.
        zip_source_t* source = zip_source_buffer(archive, part.xml.data(), part.xml.size(), 0);
        if (source == nullptr) return abandon(zip_strerror(archive));
        if (zip_file_add(archive, part.name, source, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add takes over the source on success only, so a refused one is freed here.
            zip_source_free(source);
            return abandon(zip_strerror(archive));
        }
    }
    // The compression and writing happen in this call, so most data errors surface here. A failed
    // close leaves the archive open, which is why abandon may still discard it; after success it
    // must not be used again.
    if (zip_close(archive) < 0) return abandon(zip_strerror(archive));

    std::string bytes;
    zip_stat_t info;
    zip_stat_init(&info);
    // The conditions run in order: the size must be known and marked valid before the source is
    // opened, and only an opened source is closed below.
    bool read_ok = zip_source_stat(buffer, &info) == 0 && (info.valid & ZIP_STAT_SIZE) &&
                   zip_source_open(buffer) == 0;
    if (read_ok) {
        bytes.resize(info.size);
        // A short read counts as a failure, since it would leave zero bytes at the end of the
        // package.
        read_ok = zip_source_read(buffer, bytes.data(), info.size) == static_cast<zip_int64_t>(info.size);
        zip_source_close(buffer);
    }
    // The error text lives in the source, so it is copied before the source is freed.
    std::string text = read_ok ? std::string() : zip_error_strerror(zip_source_error(buffer));
    zip_source_free(buffer);
    if (!read_ok) return write_failed(text);
    return bytes;
}

// ---- reading ------------------------------------------------------------------------------------

class ZipReader {
public:
    // Takes ownership of the archive. Copies are forbidden because two readers would discard the
    // same archive twice.
    explicit ZipReader(zip_t* archive) : archive_(archive) {}
    // Discarding rather than closing suits an archive opened for reading: there are no changes to
    // write and no failure to report.
    ~ZipReader() { zip_discard(archive_); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    zip_t* get() const { return archive_; }

private:
    zip_t* archive_;
};

// Reads the archive from an open regular file without reading it all into memory.
FileResult<zip_t*> open_archive(ConfinedFile file) {
    struct stat info;
    // A folder can be opened read-only, so it is turned away here with EISDIR instead of reaching
    // libzip. An fstat failure takes precedence, as info is then unset.
    int err = ::fstat(file.fd(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (err != 0) return os_io_error(err);
    int code = 0;
    zip_t* archive = zip_fdopen(file.fd(), ZIP_RDONLY, &code);
    // Until this check passes, file still owns the descriptor and closes it on return. Keeping it
    // after success would close it a second time.
    if (archive == nullptr) return unreadable(zip_code_text(code));
    file.release();  // the archive owns the descriptor now
    return archive;
}

// The bytes of one entry, refused when they would exceed max_bytes once inflated. The size the
// archive declares is checked first, and the reading stops past the limit since the declared size
// may be false.
FileResult<std::string> read_entry(zip_t* archive, const std::string& name, std::uint64_t max_bytes) {
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat(archive, name.c_str(), 0, &info) != 0) return unreadable("partie " + name + " absente");
    const std::string too_large = name + " trop volumineux une fois décompressé";
    // An entry of exactly max_bytes is accepted; one byte more is refused before any inflating.
    if ((info.valid & ZIP_STAT_SIZE) && info.size > max_bytes) return unreadable(too_large);

    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (file == nullptr) return unreadable(zip_strerror(archive));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            // The message belongs to the open entry, so it is copied before zip_fclose frees it.
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            return unreadable(text);
        }
        if (n == 0) break;
        // Tested before the append, so bytes never grows beyond max_bytes. With a limit of 100000,
        // two full chunks make 131072 and the second is refused without being stored.
        if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) {
            zip_fclose(file);
            return unreadable(too_large);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return bytes;
}

// The name serves only the error message. load_buffer works on its own copy of the bytes, so the
// document does not depend on them afterwards.
FileStatus parse_part(const std::string& name, const std::string& bytes, pugi::xml_document& document) {
    // Whitespace-only text must survive: a run of spaces is a paragraph's real content.
    pugi::xml_parse_result parsed =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) return unreadable(name + " : XML invalide (" + parsed.description() + ")");
    return {};
}

// The main document part named by the package relationships, word/document.xml by default.
std::string main_part_name(zip_t* archive) {
    const std::string fallback = "word/document.xml";
    auto rels = read_entry(archive, "_rels/.rels", kMaxRelationshipsBytes);
    if (!rels.ok()) return fallback;
    pugi::xml_document document;
    if (!document.load_buffer(rels->data(), rels->size())) return fallback;
    for (pugi::xml_node rel : document.document_element().children()) {
        std::string_view type = rel.attribute("Type").value();
        // Testing only the ending accepts both the transitional and the strict form of the
        // relationship type, whose beginnings differ.
        if (!type.ends_with("/officeDocument")) continue;
        // A target may be written from the package root, but zip entry names have no leading
        // slash: "/word/document.xml" becomes "word/document.xml". A target left empty is skipped
        // and the next relationship is tried.
        std::string target = rel.attribute("Target").value();
        while (!target.empty() && target.front() == '/') target.erase(0, 1);
        if (!target.empty()) return target;
    }
    return fallback;
}

// The qualified name of a WordprocessingML element, with the prefix the document binds to it.
class WordNames {
public:
    // The first attribute that binds either main namespace decides the prefix; later ones are not
    // looked at. Only the root's attributes are searched, so a binding made deeper in the document
    // has no effect.
    explicit WordNames(pugi::xml_node root) {
        for (pugi::xml_attribute attr : root.attributes()) {
            std::string_view name = attr.name();
            std::string_view value = attr.value();
            if (value != kMainNamespace && value != kStrictMainNamespace) continue;
            // A default namespace means bare element names, hence an empty prefix. For "xmlns:x",
            // substr(6) gives "x" and the prefix becomes "x:".
            if (name == "xmlns") prefix_.clear();
            else if (name.starts_with("xmlns:")) prefix_ = std::string(name.substr(6)) + ":";
            else continue;
            return;
        }
    }
    // The exact length check makes prefix and local name meet without gap or overlap. With prefix
    // "w:" and local "p", "w:p" has the required 3 characters, while "w:pPr" has 5 and fails.
    bool is(pugi::xml_node node, std::string_view local) const {
        std::string_view name = node.name();
        return node.type() == pugi::node_element && name.size() == prefix_.size() + local.size() &&
               name.starts_with(prefix_) && name.ends_with(local);
    }

private:
    // Kept when the root binds neither namespace, so a document with the usual prefix is still
    // recognised.
    std::string prefix_ = "w:";
};

// Joins the text elements of the runs directly under the paragraph. Runs nested in another
// element, such as a hyperlink, are passed over, and tabs or breaks inside a run add nothing.
std::string paragraph_text(pugi::xml_node paragraph, const WordNames& w) {
    std::string text;
    for (pugi::xml_node run : paragraph.children()) {
        if (!w.is(run, "r")) continue;
        for (pugi::xml_node t : run.children()) {
            if (!w.is(t, "t")) continue;
            for (pugi::xml_node data : t.children()) {
                // One text element can hold several data nodes, for instance plain text around a
                // CDATA section, so they are appended in order rather than reading only the first.
                if (data.type() == pugi::node_pcdata || data.type() == pugi::node_cdata) text += data.value();
            }
        }
    }
    return text;
}

}  // namespace

FileStatus write_docx_file(const std::vector<std::string>& paragraphs, const fs::path& path) {
    // The package is complete in memory before the target is approached, so a zip error never
    // reaches the disk.
    std::string package = TRY(zip_package(package_parts(paragraphs)));
    // A temporary file beside the target, renamed over it: a failure keeps the previous document.
    Status written = write_file_atomically(path, package);
    if (!written.ok()) return own_io_error(written.error());
    return {};
}

FileStatus write_workdir_docx(const fs::path& root, std::string_view request,
                              const std::vector<std::string>& paragraphs, const OwnFolders& own) {
    // Built before the confined write starts, so a zip error leaves no new parent folder behind.
    std::string package = TRY(zip_package(package_parts(paragraphs)));
    return write_workdir_file(root, request, package, own);
}

FileResult<std::string> read_docx_text(const fs::path& path, std::uint64_t max_document_xml_bytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW makes it
    // fail when the final component is a link. The file type can only be checked after the open.
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return os_io_error(errno);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return os_io_error(errno);
    // A folder is let through on purpose: open_archive then reports it as EISDIR rather than as a
    // generic refusal.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return not_regular_file_error();
    return read_docx_text(ConfinedFile(fd.release(), path), max_document_xml_bytes);
}

FileResult<std::string> read_workdir_docx(const fs::path& root, std::string_view request) {
    ConfinedFile file = TRY(open_workdir_file(root, request));
    return read_docx_text(std::move(file));
}

FileResult<std::string> read_docx_text(ConfinedFile file, std::uint64_t max_document_xml_bytes) {
    // The archive now owns the descriptor, and the reader discards it on every return below,
    // including those made by TRY.
    ZipReader archive(TRY(open_archive(std::move(file))));
    std::string part = main_part_name(archive.get());
    std::string xml = TRY(read_entry(archive.get(), part, max_document_xml_bytes));
    // Nodes are handles into this document, so it must outlive root and everything reached from
    // it.
    pugi::xml_document document;
    TRY(parse_part(part, xml, document));

    pugi::xml_node root = document.document_element();
    WordNames w(root);
    if (!w.is(root, "document")) return unreadable(part + " : élément document absent");
    std::string text;
    // A flag is needed because text can still be empty after a paragraph: "" followed by "a" must
    // give "\na", which a test on text.empty() would turn into "a".
    bool first = true;
    for (pugi::xml_node body : root.children()) {
        if (!w.is(body, "body")) continue;
        // Only direct children of the body are visited, so paragraphs inside table cells do not
        // appear in the result.
        for (pugi::xml_node paragraph : body.children()) {
            if (!w.is(paragraph, "p")) continue;
            if (!first) text += '\n';
            first = false;
            text += paragraph_text(paragraph, w);
        }
    }
    return text;
}

}  // namespace orvel
