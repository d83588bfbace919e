// An entity's content fields, read once from its headers as the walk hands
// them out.  Nothing is decoded here: the header lines that carry names and
// charsets are kept, and decoded only when a caller asks (decode/).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "mime/walk_internal.h"

namespace mox_internal {

namespace {

bool is_space_or_control(unsigned char c)
{
    return c <= ' ';
}

// The bytes of the first field texts' block: room for the content
// fields of most entities.
constexpr size_t kFirstBlock = 1024;

// A field's copy is forgotten; its bytes stay in the block until clear().
void drop(char **field)
{
    *field = nullptr;
}

// The header's value as its line holds it: what follows the colon and the
// blanks after it.
std::string_view raw_value(const char *text)
{
    std::string_view line(text);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    line.remove_prefix(colon + 1);
    while (!line.empty() && is_blank(line.front()))
        line.remove_prefix(1);
    return line;
}

// Content-ID without white space and the angle brackets around it.
std::string_view content_id(std::string_view value, char (&buffer)[512])
{
    size_t n = 0;
    for (char c : value)
        if (!is_blank(c) && c != '\r' && c != '\n' && n < sizeof buffer)
            buffer[n++] = c;
    std::string_view id(buffer, n);
    while (!id.empty() && (id.front() == '<' || id.front() == '>'))
        id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>'))
        id.remove_suffix(1);
    return id;
}

// The Content-Type line with a ";" put after its type when a parameter
// ("name=...") follows the type without one, parsed; NULL otherwise (and
// when memory ran out: ok then false).
mox_header *parse_with_semicolon(const char *line, bool &ok)
{
    const char *at = std::strchr(line, ':');
    if (at == nullptr)
        return nullptr;
    while (*++at != '\0' && is_blank(*at)) {
    }
    // A type/subtype of token characters (RFC 2045 section 5.1).
    const char *rest = at;
    bool slash = false;
    for (; *rest > ' ' && *rest < 0x7f && std::strchr("()<>@,;:\\\"[]?=", *rest) == nullptr; ++rest)
        slash = slash || *rest == '/';
    if (!slash || rest == at)
        return nullptr;
    const char *param = rest;
    while (is_blank(*param))
        ++param;
    const char *eq = param;
    while (*eq > ' ' && *eq != '=' && *eq != ';' && *eq != '"' && *eq != '(')
        ++eq;
    if (param == rest || eq == param || *eq != '=')
        return nullptr;
    const size_t head = static_cast<size_t>(rest - line);
    const size_t tail = std::strlen(rest);
    char *fixed = static_cast<char *>(mox_alloc(head + tail + 2));
    if (fixed == nullptr) {
        ok = false;
        return nullptr;
    }
    std::memcpy(fixed, line, head);
    fixed[head] = ';';
    std::memcpy(fixed + head + 1, rest, tail + 1);
    mox_header *header = mox_header_parse(fixed);
    std::free(fixed);
    if (header == nullptr || header->raw == nullptr) {
        mox_header_free(header);
        ok = false;
        return nullptr;
    }
    return header;
}

} // namespace

FieldTexts::~FieldTexts()
{
    while (Block *block = blocks_) {
        blocks_ = block->next;
        std::free(block);
    }
}

char *FieldTexts::copy(std::string_view text, bool lower)
{
    const size_t need = text.size() + 1;
    if (blocks_ == nullptr || blocks_->size - blocks_->used < need) {
        size_t size = blocks_ != nullptr ? 2 * blocks_->size : kFirstBlock;
        if (size < need)
            size = need;
        auto *block = static_cast<Block *>(mox_alloc(sizeof(Block) + size));
        if (block == nullptr)
            return nullptr;
        *block = Block{blocks_, size, 0};
        blocks_ = block;
    }
    char *out = reinterpret_cast<char *>(blocks_ + 1) + blocks_->used;
    blocks_->used += need;
    if (lower) {
        for (size_t i = 0; i < text.size(); ++i)
            out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i])));
    } else if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
    }
    out[text.size()] = '\0';
    return out;
}

void FieldTexts::clear()
{
    // The largest block stays, emptied; the others go.
    Block *largest = blocks_;
    for (Block *block = blocks_; block != nullptr; block = block->next)
        if (block->size > largest->size)
            largest = block;
    while (Block *block = blocks_) {
        blocks_ = block->next;
        if (block != largest)
            std::free(block);
    }
    if (largest != nullptr) {
        largest->next = nullptr;
        largest->used = 0;
    }
    blocks_ = largest;
}

bool EntityFields::keep(char **field, std::string_view text, bool lower)
{
    *field = texts.copy(text, lower);
    return *field != nullptr;
}

void EntityFields::clear()
{
    for (char **field : {&media_type,
                         &encoding_name,
                         &disposition_name,
                         &content_id,
                         &language,
                         &location,
                         &description,
                         &type_line,
                         &name_line,
                         &disposition_line,
                         &filename_line,
                         &charset,
                         &multipart_type})
        drop(field);
    texts.clear();
    encoding = MOX_ENC_UNSET;
    disposition = MOX_DISP_NONE;
    has_type = false;
    charset_extended = false;
    malformed_type = false;
    failed = false;
}

void EntityFields::note(const mox_header *header, const char *line)
{
    if (header == nullptr || header->name == nullptr)
        return;
    const std::string_view name(header->name);
    if (line == nullptr)
        line = "";
    const char *value = main_value(header); // comments removed, unquoted
    const std::string_view main = value ? trim(value) : std::string_view();
    bool ok = true;
    if (equal_ignoring_case(name, "Content-Type")) {
        // The last header counts, also when it says nothing readable.
        has_type = true;
        drop(&media_type);
        malformed_type = false;
        // "application/pdf name=\"doc.pdf\"": parameters without their ";".
        // Read as GMime reads it, the type and then its parameters, from the
        // line with the ";" put back.
        // Only a value that is no plain type/subtype can be one (its
        // first parameter then reads "application/pdf name").
        const bool plain_type =
            main.find('/') != std::string_view::npos &&
            std::none_of(main.begin(), main.end(), [](char c) { return is_blank(c) || c == '='; });
        mox_header *repaired = plain_type ? nullptr : parse_with_semicolon(line, ok);
        std::string_view type = main;
        if (repaired != nullptr) {
            header = repaired;
            line = repaired->raw;
            const char *fixed = main_value(repaired);
            type = fixed != nullptr ? trim(fixed) : std::string_view();
            malformed_type = true;
        }
        if (!type.empty()) {
            ok = keep(&media_type, type, true) && ok;
            if (ok && std::strncmp(media_type, "multipart/", 10) == 0)
                ok = keep(&multipart_type, media_type, false);
        }
        drop(&charset);
        if (const char *given = mox_param_lookup(header, "charset"))
            ok = keep(&charset, given, false) && ok;
        charset_extended = has_parameter(header, "charset", true);
        ok = keep(&type_line, line, false) && ok;
        if (has_parameter(header, "name"))
            ok = keep(&name_line, line, false) && ok;
        mox_header_free(repaired);
    } else if (equal_ignoring_case(name, "Content-Disposition")) {
        // RFC 2183: the disposition type is a token; a comment after it
        // ("attachment (see below)") is no part of it.
        drop(&disposition_name);
        if (!main.empty())
            ok = keep(&disposition_name, main, true);
        disposition = value ? mox_content_code(value, MOX_TABLE_DISPOSITION) : MOX_DISP_NONE;
        ok = keep(&disposition_line, line, false) && ok;
        if (has_parameter(header, "filename"))
            ok = keep(&filename_line, line, false) && ok;
    } else if (equal_ignoring_case(name, "Content-Transfer-Encoding")) {
        drop(&encoding_name);
        if (!main.empty())
            ok = keep(&encoding_name, main, true);
        encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
        // Not in RFC 2045, but written by mail programs for uuencoded
        // attachments and read by mail readers (Python decodes them).
        if (encoding == MOX_ENC_OTHER && encoding_name != nullptr &&
            (std::strcmp(encoding_name, "x-uuencode") == 0 ||
             std::strcmp(encoding_name, "uuencode") == 0 ||
             std::strcmp(encoding_name, "x-uue") == 0))
            encoding = MOX_ENC_UUENCODE;
    } else if (equal_ignoring_case(name, "Content-ID")) {
        char buffer[512];
        ok = keep(&content_id, mox_internal::content_id(raw_value(line), buffer), false);
    } else if (equal_ignoring_case(name, "Content-Language")) {
        drop(&language);
        if (!main.empty())
            ok = keep(&language, main, false);
    } else if (equal_ignoring_case(name, "Content-Location")) {
        // RFC 2557 section 4.4.2: white space in a folded URI is no part of
        // it.
        char compact[1024];
        size_t n = 0;
        for (char c : main)
            if (!is_space_or_control(static_cast<unsigned char>(c)) && n < sizeof compact)
                compact[n++] = c;
        drop(&location);
        if (n != 0)
            ok = keep(&location, std::string_view(compact, n), false);
    } else if (equal_ignoring_case(name, "Content-Description")) {
        // Unstructured (RFC 2045 section 8): parentheses are text here.
        drop(&description);
        const std::string_view text = trim(raw_value(line));
        if (!text.empty())
            ok = keep(&description, text, false);
    }
    if (!ok)
        failed = true;
}

void DecodedFields::clear()
{
    release(file_name);
    release(charset);
    file_name_done = false;
    charset_done = false;
}

} // namespace mox_internal
