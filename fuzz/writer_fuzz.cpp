// Plays the input as a program of writer calls (fields with hostile names
// and values, bodies in every encoding, nested multiparts, attached
// messages), then reads the message written back with the library and
// checks what the writer promises:
//  - no line of the output passes 998 bytes;
//  - no value makes a field of its own: every header line read back is a
//    field the program wrote to that entity or one the writer adds, never a
//    line that is no field;
//  - the tree read back is the tree written, and every leaf's content, its
//    file name and every text field decode to what was given.
// The writer's random source is a generator seeded from the input, so a
// failing input replays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox.h"

namespace {

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    size_t below(size_t k) { return k ? byte() % k : 0; }
    bool empty() const { return n == 0; }
};

// Pieces of names and values: plain words, blanks, line breaks and NUL
// (which every call must refuse), UTF-8 and broken UTF-8, what RFC 2047,
// RFC 2231 and RFC 5322 give meaning to, and long runs.
const char *const kPieces[] = {"hello",
                               " ",
                               "  ",
                               "\t",
                               "world",
                               "\r",
                               "\n",
                               "\r\n",
                               "\n ",
                               "\r\nBcc: x@example.org",
                               "ü",
                               "Grüße",
                               "☃",
                               "𝄞",
                               "\xff",
                               "\xc3",
                               "=?utf-8?q?x?=",
                               "=?",
                               "?=",
                               "\"",
                               "\\",
                               "(",
                               ")",
                               ";",
                               ":",
                               ",",
                               "<",
                               ">",
                               "@",
                               "'",
                               "*",
                               "%",
                               "=",
                               "From ",
                               ".",
                               "-",
                               "--",
                               "a@example.org",
                               "\"Name, Q\" <q@example.org>",
                               "Jörg <j@example.org>",
                               "Team: c@example.org;",
                               "<id@example.org>",
                               "<x.y@z>",
                               "file.pdf",
                               "charset",
                               "utf-8",
                               "name*0*"};
const char *const kNames[] = {"Subject",
                              "X-Test",
                              "Comments",
                              "Keywords",
                              "X-A",
                              "To",
                              "From",
                              "Cc",
                              "Reply-To",
                              "Message-ID",
                              "References",
                              "Date",
                              "MIME-Version",
                              "X-Ümlaut",
                              "Bad:Name",
                              "",
                              "X Space",
                              "X-\x01"};
const char *const kTypes[] = {"text/plain",
                              "text/html",
                              "application/octet-stream",
                              "image/png",
                              "TEXT/Plain",
                              "text",
                              "application/pdf",
                              "text/x-ü"};
const char *const kSubtypes[] = {"mixed", "alternative", "related", "x-own", "", "a b"};
const int32_t kEncodings[] = {
    MOX_ENC_UNSET, MOX_ENC_7BIT, MOX_ENC_8BIT, MOX_ENC_BINARY, MOX_ENC_QP, MOX_ENC_BASE64};

// A C string ends at its first NUL: what a call sees of a value.
std::string value(Input &in)
{
    std::string v;
    const size_t pieces = in.below(8);
    for (size_t i = 0; i < pieces; ++i) {
        const uint8_t b = in.byte();
        if (b < 200) {
            v += kPieces[b % (sizeof kPieces / sizeof *kPieces)];
        } else if (b < 230) {
            v.append(in.below(16) * 80 + in.below(80), static_cast<char>('a' + in.below(3)));
        } else {
            v += static_cast<char>(in.byte()); // any byte
        }
    }
    return std::string(v.c_str());
}

std::string name(Input &in)
{
    const uint8_t b = in.byte();
    if (b < 230)
        return kNames[b % (sizeof kNames / sizeof *kNames)];
    return value(in);
}

std::string body(Input &in)
{
    std::string data;
    const size_t pieces = in.below(12);
    for (size_t i = 0; i < pieces; ++i) {
        const uint8_t b = in.byte();
        if (b < 100)
            data += kPieces[b % (sizeof kPieces / sizeof *kPieces)];
        else if (b < 120)
            data.append(in.below(40) * 50 + 1, static_cast<char>(in.byte()));
        else if (b < 140)
            data += "\n--";
        else
            data += static_cast<char>(in.byte());
    }
    return data;
}

// What the program wrote, entity by entity in the order the walk hands
// them out.
struct Entity {
    enum Kind { Leaf, Multipart, Message } kind = Leaf;
    bool is_message = false; // a message: the top one or an enclosed one
    std::string type;        // as given to content_type, lower case
    bool has_filename = false;
    std::string filename;
    std::string content;
    std::vector<std::string> names; // field names written, lower case
    std::vector<std::pair<std::string, std::string>> texts;
};

// One level of nesting: a multipart, or an attached message being written.
struct Frame {
    bool multipart;
    size_t entity;
};

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Line breaks made the writer's (a text body, an attached message).
std::string breaks(const std::string &s, bool crlf)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        if (s[i] == '\n' && crlf)
            out += '\r';
        out += s[i];
    }
    return out;
}

[[noreturn]] void fail(const char *why, const std::string &out, const std::string &detail = "")
{
    fprintf(stderr,
            "writer_fuzz: %s\n%s\n--- output ---\n%s\n--- end ---\n",
            why,
            detail.c_str(),
            out.c_str());
    abort();
}

uint64_t g_random;

int random_bits(void *, unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        g_random ^= g_random << 13;
        g_random ^= g_random >> 7;
        g_random ^= g_random << 17;
        bytes[i] = static_cast<unsigned char>(g_random >> 24);
    }
    return 1;
}

// Everything the walk's body reader writes for one body.
int collect(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool is_text(const Entity &e)
{
    return !e.has_filename && (e.type.empty() || e.type.rfind("text/", 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    const bool crlf = in.byte() & 1;
    g_random = 0x9e3779b97f4a7c15ull ^ in.byte();

    mox_buffer *buffer = mox_buffer_new();
    mox_writer *w = mox_writer_new_buffer(buffer, crlf ? MOX_WRITER_CRLF : 0);
    if (!buffer || !w)
        abort();
    mox_writer_set_random(w, random_bits, nullptr);

    std::vector<Entity> model(1);
    model[0].is_message = true;
    std::vector<Frame> stack;
    size_t current = 0;      // the entity whose header or body is being written
    bool header_open = true; // fields may still be added to it
    bool streaming = false;  // between body_begin and body_end
    std::string streamed;
    bool unsure = false; // a shape whose reading is not pinned down
    // A body streamed and not ended is ended by the call that moves on.
    auto end_stream = [&] {
        if (streaming) {
            Entity &e = model[current];
            e.content = is_text(e) ? breaks(streamed, crlf) : streamed;
        }
        streaming = false;
    };

    // A body streamed as 7bit, 8bit or binary that breaks its form ends the
    // writer: what was streamed cannot be taken back.
    bool ended = false;
    for (int calls = 0; !in.empty() && calls < 200 && !ended; ++calls) {
        const uint8_t op = in.byte() % 20;
        const size_t before = buffer->length;
        int ok = 0;
        switch (op) {
        case 0:
        case 1:
        case 2: {
            const std::string n = name(in), v = value(in);
            const bool text = op == 0;
            ok = text      ? mox_writer_text(w, n.c_str(), v.c_str())
                 : op == 1 ? mox_writer_raw(w, n.c_str(), v.c_str())
                           : mox_writer_addresses(w, n.c_str(), v.c_str());
            if (ok) {
                if (!header_open)
                    fail("a field was written after the header ended", "");
                model[current].names.push_back(lower(n));
                if (text)
                    model[current].texts.emplace_back(lower(n), v);
            }
            break;
        }
        case 3: {
            const std::string n = name(in), d = value(in), a = value(in);
            ok = mox_writer_mailbox(w, n.c_str(), in.byte() & 1 ? d.c_str() : nullptr, a.c_str());
            if (ok)
                model[current].names.push_back(lower(n));
            break;
        }
        case 4: {
            const std::string n = name(in), v = value(in);
            ok = mox_writer_message_ids(w, n.c_str(), v.c_str());
            if (ok)
                model[current].names.push_back(lower(n));
            break;
        }
        case 5: {
            const std::string n = name(in);
            int64_t seconds = 0;
            for (int i = 0; i < 8; ++i)
                seconds = (seconds << 8) | in.byte();
            if (in.byte() & 1)
                seconds %= 10000000000ll;
            const int32_t zone = static_cast<int32_t>(in.byte() | (in.byte() << 8)) - 32768;
            ok = mox_writer_date(w, n.c_str(), seconds, in.byte() & 1 ? zone : zone % 6000);
            if (ok)
                model[current].names.push_back(lower(n));
            break;
        }
        case 6: {
            std::string t =
                in.byte() < 200 ? kTypes[in.below(sizeof kTypes / sizeof *kTypes)] : value(in);
            const std::string l = lower(t);
            if (l.rfind("multipart/", 0) == 0 || l.rfind("message/", 0) == 0)
                break;
            ok = mox_writer_content_type(w, t.c_str());
            if (ok)
                model[current].type = l;
            break;
        }
        case 7: {
            const std::string n = in.byte() & 1 ? "charset" : name(in), v = value(in);
            ok = mox_writer_type_param(w, n.c_str(), v.c_str());
            break;
        }
        case 8: {
            const bool with_name = in.byte() & 1;
            const std::string d = in.byte() & 1 ? "attachment" : "inline", f = value(in);
            ok = mox_writer_disposition(w, d.c_str(), with_name ? f.c_str() : nullptr);
            if (ok && with_name) {
                model[current].has_filename = true;
                model[current].filename = f;
            }
            break;
        }
        case 9:
        case 10: {
            const std::string b = body(in);
            const int32_t enc = kEncodings[in.below(6)];
            ok = mox_writer_body(w, b.data(), b.size(), enc);
            if (ok) {
                Entity &e = model[current];
                e.content = is_text(e) ? breaks(b, crlf) : b;
                header_open = false;
            }
            break;
        }
        case 11:
            ok = mox_writer_body_begin(w, kEncodings[in.below(6)]);
            if (ok) {
                streaming = true;
                streamed.clear();
                header_open = false;
            }
            break;
        case 12: {
            const std::string b = body(in);
            ok = mox_writer_body_write(w, b.data(), b.size());
            if (ok)
                streamed += b;
            break;
        }
        case 13:
            ok = mox_writer_body_end(w);
            if (ok) {
                if (!streaming)
                    fail("body_end without a body begun was taken", "");
                end_stream();
            }
            break;
        case 14: {
            std::string s = kSubtypes[in.below(sizeof kSubtypes / sizeof *kSubtypes)];
            if (in.byte() > 240)
                s = value(in);
            if (lower(s) == "digest") // its parts default to message/rfc822
                break;
            ok = mox_writer_multipart_begin(w, s.c_str());
            if (ok) {
                model[current].kind = Entity::Multipart;
                stack.push_back({true, current});
                header_open = false;
            }
            break;
        }
        case 15:
            ok = mox_writer_part_begin(w);
            if (ok) {
                end_stream();
                // The part belongs to the innermost multipart; a message
                // being written inside it is ended first.
                while (!stack.empty() && !stack.back().multipart)
                    stack.pop_back();
                if (stack.empty())
                    fail("part_begin outside a multipart was taken", "");
                model.emplace_back();
                current = model.size() - 1;
                header_open = true;
            }
            break;
        case 16:
            ok = mox_writer_multipart_end(w);
            if (ok) {
                end_stream();
                while (!stack.empty() && !stack.back().multipart)
                    stack.pop_back();
                if (stack.empty())
                    fail("multipart_end outside a multipart was taken", "");
                stack.pop_back();
                header_open = false;
            }
            break;
        case 17:
            ok = mox_writer_message_begin(w);
            if (ok) {
                if (model[current].is_message)
                    unsure = true; // a message inside a message's own body
                model[current].kind = Entity::Message;
                stack.push_back({false, current});
                model.emplace_back();
                model.back().is_message = true;
                current = model.size() - 1;
                header_open = true;
            }
            break;
        case 18:
            ok = mox_writer_message_end(w);
            if (ok) {
                end_stream();
                while (!stack.empty() && stack.back().multipart)
                    stack.pop_back();
                if (stack.empty())
                    fail("message_end outside an attached message was taken", "");
                stack.pop_back();
                header_open = false;
            }
            break;
        case 19: {
            // A plain attached message: a header of our own and a body of
            // lines under 998 bytes without CR.
            std::string b = body(in);
            for (char &c : b)
                if (c == '\r' || c == '\0')
                    c = 'x';
            const std::string m = "Subject: attached\nX-Seq: " + std::to_string(calls) + "\n\n" + b;
            ok = mox_writer_message_bytes(w, m.data(), m.size());
            if (ok) {
                if (model[current].is_message)
                    unsure = true;
                model[current].kind = Entity::Message;
                header_open = false;
                Entity inner;
                inner.is_message = true;
                inner.names = {"subject", "x-seq"};
                inner.content = breaks(b, crlf);
                model.push_back(inner);
            }
            break;
        }
        }
        if (!ok) {
            const int error = mox_writer_error(w);
            if (error == MOX_WRITER_OK || error == MOX_WRITER_IO || error == MOX_WRITER_NO_MEMORY)
                fail("a call failed without a reason a caller can act on",
                     std::string(buffer->data, buffer->length),
                     "op " + std::to_string(op));
            if (buffer->length != before)
                fail("a refused call wrote something",
                     std::string(buffer->data, buffer->length),
                     "op " + std::to_string(op) + " error " + std::to_string(error));
            ended = streaming && (op == 12 || op == 13) &&
                    (error == MOX_WRITER_BAD_VALUE || error == MOX_WRITER_TOO_LONG ||
                     error == MOX_WRITER_COLLISION);
        }
    }
    // The checks a streamed plain body gets at its end, when finish ends it.
    if (!ended && streaming && !mox_writer_finish(w)) {
        const int error = mox_writer_error(w);
        ended = error == MOX_WRITER_BAD_VALUE || error == MOX_WRITER_TOO_LONG ||
                error == MOX_WRITER_COLLISION;
    }
    if (ended) {
        if (mox_writer_finish(w) || mox_writer_text(w, "X-After", "x"))
            fail("a writer ended by its streamed body went on",
                 std::string(buffer->data, buffer->length));
        mox_writer_free(w);
        mox_buffer_free(buffer);
        return 0;
    }
    // A multipart holds at least one part (RFC 2046 section 5.1.1): finish
    // refuses one without and it gets an empty part.
    while (!mox_writer_finish(w) && mox_writer_error(w) == MOX_WRITER_BAD_ORDER && !stack.empty() &&
           stack.back().multipart && mox_writer_part_begin(w)) {
        end_stream();
        model.emplace_back();
        current = model.size() - 1;
    }
    if (mox_writer_error(w) != MOX_WRITER_OK)
        fail("finish failed",
             std::string(buffer->data, buffer->length),
             "error " + std::to_string(mox_writer_error(w)));
    end_stream();
    mox_writer_free(w);
    const std::string out(buffer->data, buffer->length);
    mox_buffer_free(buffer);

    // No line passes 998 bytes.
    size_t start = 0;
    for (size_t i = 0; i <= out.size(); ++i) {
        if (i == out.size() || out[i] == '\n') {
            size_t length = i - start;
            if (length && out[i - 1] == '\r' && i < out.size())
                --length;
            if (length > 998)
                fail("a line passes 998 bytes", out, "at offset " + std::to_string(start));
            start = i + 1;
        }
    }

    // Read back.
    std::vector<char> text(out.begin(), out.end());
    text.push_back('\0');
    mox_block block{text.data(), out.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    mox_walk *walk = p ? mox_walk_new(p) : nullptr;
    std::string got;
    mox_body_reader *reader = mox_body_reader_new(collect, &got);
    if (!p || !walk || !reader)
        abort();
    mox_walk_set_flags(walk, MOX_WALK_MESSAGES);
    size_t index = 0;
    static const char *const kAdded[] = {"content-type",
                                         "content-transfer-encoding",
                                         "content-disposition",
                                         "mime-version",
                                         "date",
                                         "message-id"};
    for (const mox_entity *e; (e = mox_walk_next(walk)) != nullptr; ++index) {
        if (index >= model.size()) {
            if (unsure)
                break;
            fail("more entities read than written", out, std::to_string(index));
        }
        const Entity &want = model[index];
        const std::string where = "entity " + std::to_string(index);
        std::vector<std::string> seen;
        std::vector<std::pair<std::string, std::string>> decoded_texts;
        for (const mox_header *h; (h = mox_walk_next_header(walk)) != nullptr;) {
            if (!h->name)
                fail("a header line that is no field",
                     out,
                     where + ": " + (h->raw ? h->raw : "(none)"));
            const std::string n = lower(h->name);
            seen.push_back(n);
            bool known = false;
            for (const std::string &asked : want.names)
                known = known || asked == n;
            for (const char *added : kAdded)
                known = known || n == added;
            if (!known)
                fail("a field the program never wrote", out, where + ": " + h->raw);
            size_t length = 0;
            const char *v = mox_walk_header_value(walk, &length);
            int flags = 0;
            char *decoded = v ? mox_decode_words(v, length, &length, &flags) : nullptr;
            if (decoded)
                decoded_texts.emplace_back(n, trim(std::string(decoded, length)));
            free(decoded);
        }
        // Each text field decodes to the text given, but for the blanks at
        // its ends, which no field value keeps (RFC 5322 section 3.2.5).
        for (const auto &[tn, tv] : want.texts) {
            bool found = false;
            for (const auto &[dn, dv] : decoded_texts)
                found = found || (dn == tn && dv == trim(tv));
            if (!found && !unsure)
                fail("a text field does not decode to the text given", out, where + ": " + tv);
        }
        for (const std::string &asked : want.names) {
            bool there = false;
            for (const std::string &n : seen)
                there = there || n == asked;
            if (!there && !unsure)
                fail("a field written is not read back", out, where + ": " + asked);
        }
        if (unsure)
            continue;
        if ((e->multipart != 0) != (want.kind == Entity::Multipart))
            fail("multipart or not, unlike what was written", out, where);
        if ((e->message != 0) != (want.is_message && index != 0))
            fail("an attached message is not read as one", out, where);
        if (want.kind == Entity::Message && strcmp(e->media_type, "message/rfc822") != 0)
            fail("an attached message is not message/rfc822", out, where);
        if (want.kind != Entity::Leaf)
            continue;
        const char *f = mox_walk_file_name(walk);
        // An empty file name reads as none.
        if (want.has_filename && (f ? want.filename != f : !want.filename.empty()))
            fail("the file name read is not the one given",
                 out,
                 where + ": " + want.filename + " / " + (f ? f : "(none)"));
        got.clear();
        if (!mox_walk_read_body(walk, reader, MOX_BODY_BYTES, MOX_LINES_ASIS))
            abort();
        // A message's last line is ended where its content did not end one.
        const std::string eol = crlf ? "\r\n" : "\n";
        if (got != want.content && !(index == 0 && got == want.content + eol))
            fail("a body reads back other than it was given",
                 out,
                 where + "\n--- given ---\n" + want.content + "\n--- read ---\n" + got);
    }
    if (index != model.size() && !unsure)
        fail("fewer entities read than written",
             out,
             std::to_string(index) + " of " + std::to_string(model.size()));
    mox_body_reader_free(reader);
    mox_walk_free(walk);
    mox_end(p);
    return 0;
}
