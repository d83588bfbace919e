// The walk log: everything the pull interface hands out for one message, one
// item per line of text, so that walks can be compared item for item and kept
// in files beside their messages (tests/data/NAME.walk).  Header-only and free
// of GoogleTest, so the fuzz targets use it too.
//
// Format (items of a part are indented by two spaces):
//
//   header [Subject]: [demo]                    name and value of a record;
//   header [Content-Type]: [] raw=[Content-Type:  ]
//                                               raw shown when it is not
//                                               exactly "name: value"
//   header -: - raw=- line=[no colon]           a record that is no header,
//                                               with the kept line
//   type multipart [multipart/mixed] stack=([XY]1)/1
//                                               after the header block: the
//                                               boundary stack, each entry's
//                                               text and depth, then its depth
//   line [preamble]                             a body line
//   end line=[--XY] eof=0 stack=([XY]1)/1       the body has ended
//   part 1 boundary=[XY] depth=1                mox_part_begin (or "part
//                                               begin failed")
//     type text [text/plain] enc=quoted-printable disp=attachment file=[a.txt]
//     decoded [caf\xc3\xa9]                     what the codec made of the body
//     end depth=-1 line=[--XY--] eof=1 stack=()/0
//   eof 1                                       the walk is over
//
// A `type` item is repeated before `end` only when the body changed it.  The
// stack, the kept line and the decoded bodies are logged on request (see
// WalkDetail), as are each header's parameters ("  param [name]=[value]")
// and address list ("  group [name] count=N", "  address [name] [local]@[domain]").
// Texts are in brackets; NULL is "-".  Inside the brackets a backslash and
// "]" are escaped with a backslash, and tab, CR, LF and every other byte
// outside printable ASCII (NUL included) are written \t, \r, \n and \xNN,
// so an item is always one line and two different texts never print alike.
// Codes print by name; codes that combine flags print their names joined by
// "|" (an unknown bit as a hexadecimal number).
#ifndef MOX_TEST_WALK_LOG_H
#define MOX_TEST_WALK_LOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox.h"

namespace moxtest {

using Text = std::optional<std::string_view>;

inline Text text(const char *s)
{
    return s ? Text(s) : std::nullopt;
}

inline std::string quote(Text s)
{
    if (!s)
        return "-";
    std::string out = "[";
    for (char ch : *s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ']':
            out += "\\]";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < 0x20 || c > 0x7e) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
    return out + "]";
}

inline std::string quote(const char *s)
{
    return quote(text(s));
}

struct CodeName {
    int32_t code;
    const char *name;
};

// The name of a code that is 0 or a combination of the listed bits.
template <size_t N> std::string code_name(int32_t code, const char *zero, const CodeName (&bits)[N])
{
    if (code == 0)
        return zero;
    if (code < 0)
        return std::to_string(code);
    std::string out;
    int32_t left = code;
    for (const CodeName &b : bits) {
        if (code & b.code) {
            out += (out.empty() ? "" : "|") + std::string(b.name);
            left &= ~b.code;
        }
    }
    if (left) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(left));
        out += (out.empty() ? "" : "|") + std::string(hex);
    }
    return out;
}

inline std::string content_type_name(int32_t code)
{
    static const CodeName bits[] = {{MOX_CT_TEXT, "text"}, {MOX_CT_MULTIPART, "multipart"}};
    return code_name(code, "other", bits);
}

inline std::string encoding_name(int32_t code)
{
    static const CodeName bits[] = {{MOX_ENC_UNSET, "unset"},
                                    {MOX_ENC_BASE64, "base64"},
                                    {MOX_ENC_7BIT, "7bit"},
                                    {MOX_ENC_8BIT, "8bit"},
                                    {MOX_ENC_QP, "quoted-printable"},
                                    {MOX_ENC_BINARY, "binary"}};
    return code_name(code, "other", bits);
}

inline std::string disposition_name(int32_t code)
{
    static const CodeName bits[] = {{MOX_DISP_INLINE, "inline"},
                                    {MOX_DISP_ATTACHMENT, "attachment"},
                                    {MOX_DISP_FORMDATA, "form-data"}};
    return code_name(code, "none", bits);
}

// The boundary stack: each entry's text and depth, then the stack's depth;
// "none" before there is a stack.
inline std::string stack_of(const mox_parser *p)
{
    if (!p->boundaries)
        return "none";
    std::string s = "(";
    for (const mox_boundary *e = p->boundaries->head->next; e; e = e->next)
        s += (s.size() > 1 ? " " : "") + quote(e->text) + std::to_string(e->depth);
    return s + ")/" + std::to_string(p->boundaries->depth);
}

// What the header functions set on a part.
struct PartFields {
    int32_t content_type;
    Text content_type_value;
    int32_t encoding;
    int32_t disposition;
    Text filename;
};

inline PartFields fields_of(const mox_part *part)
{
    return {part->content_type,
            text(part->content_type_value),
            part->encoding,
            part->disposition,
            text(part->filename)};
}

// A part's fields as its `type` item shows them.
inline std::string describe(const PartFields &f)
{
    return "type " + content_type_name(f.content_type) + " " + quote(f.content_type_value) +
           " enc=" + encoding_name(f.encoding) + " disp=" + disposition_name(f.disposition) +
           " file=" + quote(f.filename);
}

// The parser's current part: its fields, then how its body ended as its
// `end` item shows it, with the end of input and the boundary stack.
inline std::string part_state(const mox_parser *p)
{
    const mox_part *part = p->part;
    if (!part)
        return "no part";
    return describe(fields_of(part)) + " depth=" + std::to_string(part->depth) +
           " line=" + quote(part->boundary_line) + " eof=" + (mox_is_eof(p) ? "1" : "0") +
           " stack=" + stack_of(p);
}

// What is logged beyond what every interface shows.
enum WalkDetail : unsigned {
    kWalkState = 1,     // the boundary stack, and the kept line beside a
                        // record that is no header (C interface only)
    kWalkParams = 2,    // each header's parameters
    kWalkAddresses = 4, // each header's value parsed as an address list
    kWalkDecoded = 8,   // base64 and quoted-printable part bodies decoded
};

// The writer: a walk over any interface feeds it item by item.  It stops
// taking items once it holds `limit` of them (full() tells).
class WalkLog {
  public:
    explicit WalkLog(unsigned detail = 0, size_t limit = SIZE_MAX) : detail_(detail), limit_(limit)
    {
    }

    bool has(WalkDetail d) const { return (detail_ & d) != 0; }
    bool full() const { return items_.size() >= limit_; }
    const std::vector<std::string> &items() const { return items_; }

    void header(Text name, Text value, Text raw)
    {
        std::string item = "header " + quote(name) + ": " + quote(value);
        if (!name || !value || !raw || *raw != std::string(*name) + ": " + std::string(*value))
            item += " raw=" + quote(raw);
        add(item);
    }
    // Appends " key=text" to the last item.
    void annotate(const char *key, const std::string &shown)
    {
        if (!items_.empty() && !dropped_)
            items_.back() += " " + std::string(key) + "=" + shown;
    }
    void param(Text name, Text value) { add("  param " + quote(name) + "=" + quote(value)); }
    void addresses_failed() { add("  addresses: out of memory"); }
    void group(Text name, uint64_t count)
    {
        add("  group " + quote(name) + " count=" + std::to_string(count));
    }
    void address(Text name, Text local, Text domain)
    {
        add("  address " + quote(name) + " " + quote(local) + "@" + quote(domain));
    }
    void line(std::string_view bytes) { add("line " + quote(Text(bytes))); }

    // The top level's content type, after its header block.
    void type(int32_t content_type, Text value)
    {
        type_ = "type " + content_type_name(content_type) + " " + quote(value);
        add(type_);
    }
    // The end of the top-level body: the kept line and the end of the input.
    void end(int32_t content_type, Text value, Text kept_line, bool eof)
    {
        if ("type " + content_type_name(content_type) + " " + quote(value) != type_)
            type(content_type, value); // the body changed it
        add("end line=" + quote(kept_line) + " eof=" + (eof ? "1" : "0"));
    }

    void part(size_t number, Text boundary, int depth)
    {
        in_part_ = false;
        add("part " + std::to_string(number) + " boundary=" + quote(boundary) +
            " depth=" + std::to_string(depth));
        in_part_ = true;
    }
    void part_begin_failed()
    {
        in_part_ = false;
        add("part begin failed");
    }
    void part_type(const PartFields &f)
    {
        type_ = describe(f);
        add(type_);
    }
    void decoded(const std::string *bytes, bool ok)
    {
        add("decoded " + (bytes ? quote(Text(*bytes)) : std::string("- (no memory)")) +
            (ok ? "" : " malformed"));
    }
    void part_end(const PartFields &f, int depth, Text boundary_line, bool eof)
    {
        if (describe(f) != type_)
            part_type(f); // the body changed it
        add("end depth=" + std::to_string(depth) + " line=" + quote(boundary_line) +
            " eof=" + (eof ? "1" : "0"));
    }
    void done(bool eof)
    {
        in_part_ = false;
        add(std::string("eof ") + (eof ? "1" : "0"));
    }

  private:
    void add(const std::string &item)
    {
        dropped_ = full();
        if (!dropped_)
            items_.push_back(in_part_ ? "  " + item : item);
    }

    unsigned detail_;
    size_t limit_;
    std::vector<std::string> items_;
    std::string type_;
    bool in_part_ = false;
    bool dropped_ = false;
};

// True when nothing more comes out of the parser: the input is exhausted and
// every read gives NULL.
inline bool exhausted(mox_parser *p)
{
    bool empty = mox_is_eof(p) == 1 && !mox_next_line(p) && !mox_next_header(p);
    if (p->part)
        empty = empty && !mox_part_next_line(p) && !mox_part_next_header(p);
    return empty;
}

// Called, when set, as the C walk goes.
struct WalkHooks {
    std::function<void()> after_call;                  // after every read call
    std::function<void(const mox_header *)> on_header; // each record handed out
    std::function<void(std::string_view)> on_line;     // each body line
};

namespace walk_detail {

inline void log_header(WalkLog &log, const mox_parser *p, const mox_header *h)
{
    log.header(text(h->name), text(h->value), text(h->raw));
    if (log.has(kWalkState) && !(h->name && h->value))
        log.annotate("line", quote(p->line));
    if (log.has(kWalkParams) && h->params)
        for (const mox_param *q = h->params->next; q; q = q->next)
            log.param(text(q->name), text(q->value));
    if (log.has(kWalkAddresses) && h->name && h->value) {
        mox_address_list *list = mox_address_list_parse(h->value);
        if (!list) {
            log.addresses_failed();
            return;
        }
        log.group(text(list->group), list->count);
        for (const mox_address *a = list->head->next; a; a = a->next)
            log.address(text(a->name), text(a->local), text(a->domain));
        mox_address_list_free(list);
    }
}

// Decodes a part's body lines as its encoding says, when the walk asks for it.
class PartDecoder {
  public:
    PartDecoder(const WalkLog &log, int32_t encoding)
        : active_(log.has(kWalkDecoded) && (encoding == MOX_ENC_BASE64 || encoding == MOX_ENC_QP)),
          base64_(encoding == MOX_ENC_BASE64)
    {
        if (active_)
            out_ = mox_buffer_new();
    }
    ~PartDecoder() { mox_buffer_free(out_); }
    PartDecoder(const PartDecoder &) = delete;
    PartDecoder &operator=(const PartDecoder &) = delete;

    void line(const char *line, uint64_t length)
    {
        if (!out_)
            return;
        static const mox_base64_table table = [] {
            mox_base64_table t;
            mox_base64_init(&t);
            return t;
        }();
        // The parser hands out lines without their ends; the
        // quoted-printable decoder needs one to tell a soft break.
        if (base64_)
            ok_ &= mox_base64_decode(&table, out_, line) == 1;
        else
            ok_ &= mox_qp_decode(out_, (std::string(line, length) + "\n").c_str()) == 1;
    }
    void log_to(WalkLog &log) const
    {
        if (!active_)
            return;
        std::string bytes = out_ && out_->data ? std::string(out_->data, out_->length) : "";
        log.decoded(out_ ? &bytes : nullptr, ok_);
    }

  private:
    bool active_;
    bool base64_;
    mox_buffer *out_ = nullptr;
    bool ok_ = true;
};

// One walk: the parser, its log and the hooks.
struct Walker {
    mox_parser *p;
    WalkLog &log;
    const WalkHooks &hooks;

    void after() const
    {
        if (hooks.after_call)
            hooks.after_call();
    }
    // The records of one header block; false when the log filled first.
    bool headers(mox_header *(*next)(mox_parser *))
    {
        while (!log.full()) {
            mox_header *h = next(p);
            after();
            if (!h)
                return true;
            if (hooks.on_header)
                hooks.on_header(h);
            log_header(log, p, h);
        }
        return false;
    }
    // The lines of one body; false when the log filled first.
    bool lines(char *(*next)(mox_parser *), PartDecoder *decoder = nullptr)
    {
        while (!log.full()) {
            char *line = next(p);
            after();
            if (!line)
                return true;
            std::string_view bytes(line, mox_line_length(p));
            if (hooks.on_line)
                hooks.on_line(bytes);
            log.line(bytes);
            if (decoder)
                decoder->line(line, bytes.size());
        }
        return false;
    }
    void stack()
    {
        if (log.has(kWalkState))
            log.annotate("stack", stack_of(p));
    }
};

} // namespace walk_detail

// Walks the whole message on the C interface, logging every item.  Returns
// true when the walk came to its end, false when the log filled first (the
// parser is then left in the middle of the message).
inline bool walk(mox_parser *p, WalkLog &log, const WalkHooks &hooks = {})
{
    using namespace walk_detail;
    Walker w{p, log, hooks};
    if (!w.headers(mox_next_header) || log.full())
        return false;
    log.type(p->content_type, text(p->content_type_value));
    w.stack();
    if (!w.lines(mox_next_line) || log.full())
        return false;
    log.end(p->content_type, text(p->content_type_value), text(p->line), mox_is_eof(p));
    w.stack();
    for (size_t number = 1; (p->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p); ++number) {
        if (log.full())
            return false;
        int begun = mox_part_begin(p);
        w.after();
        if (!begun) {
            log.part_begin_failed();
            break;
        }
        log.part(number, text(p->part->boundary), p->part->depth);
        if (!w.headers(mox_part_next_header) || log.full())
            return false;
        log.part_type(fields_of(p->part));
        PartDecoder decoder(log, p->part->encoding);
        if (!w.lines(mox_part_next_line, &decoder) || log.full())
            return false;
        decoder.log_to(log);
        const mox_part *part = p->part;
        log.part_end(fields_of(part), part->depth, text(part->boundary_line), mox_is_eof(p));
        w.stack();
    }
    if (log.full())
        return false;
    log.done(mox_is_eof(p));
    return true;
}

} // namespace moxtest

#endif
