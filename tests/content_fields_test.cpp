/*
 * Checks the file name, charset and transfer-encoding fields the parser records from Content-Type,
 * Content-Disposition and Content-Transfer-Encoding headers. Each case's headers are read both as
 * the single part of a multipart message and as a message's own top-level headers, so part and
 * message fields are compared under the same rules. Part fields are only read after the message's
 * headers and body lines are drained, mox_part_begin has returned 1 and the part's headers are
 * drained. Further checks cover restarting a parser, encodings the library does not know, null
 * parsers, and allocation failures.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"

namespace {

using namespace std::string_literals;

// Owns a message and a parser reading it. The block points into bytes, so bytes lives in the same
// object for as long as the parser; the destructor ends the parser.
struct Parsed {
    mox_parser *p = nullptr;
    std::string bytes; // the parser walks this block in place
    explicit Parsed(std::string message) : bytes(std::move(message))
    {
        mox_block block{bytes.data(), bytes.size()};
        p = mox_begin(MOX_SRC_BUFFER, &block);
    }
    ~Parsed() { mox_end(p); }
};

std::string shown(const char *s)
{
    // Turns a missing field into the text "(null)" so that absent and present values compare as
    // strings in one EXPECT_EQ.
    return s ? s : "(null)";
}

// A part's file name and charset, from its headers.
TEST(ContentFields, PartFileNameAndCharset)
{
    struct Case {
        const char *why;
        std::string headers;
        const char *file_name;
        const char *charset;
    };
    const Case cases[] = {
        {"nothing", "Content-Type: text/plain\n", "(null)", "(null)"},
        {"charset quoted, name plain",
         "Content-Type: text/plain; charset=\"ISO-8859-1\"; name=a.txt\n",
         "a.txt",
         "ISO-8859-1"},
        {"disposition filename wins over an earlier name",
         "Content-Type: image/png; name=b.png\nContent-Disposition: attachment; filename=c.png\n",
         "c.png",
         "(null)"},
        {"disposition filename wins over a later name",
         "Content-Disposition: attachment; filename=c.png\nContent-Type: image/png; name=b.png\n",
         "c.png",
         "(null)"},
        {"the last disposition counts",
         "Content-Disposition: attachment; filename=one\nContent-Disposition: inline; "
         "filename=two\n",
         "two",
         "(null)"},
        {"RFC 2231 with charset and sections",
         "Content-Disposition: attachment; filename*0*=iso-8859-1''caf%E9; filename*1=.txt\n",
         "caf\xc3\xa9.txt",
         "(null)"},
        {"RFC 2231 sections split a UTF-8 character",
         "Content-Disposition: attachment; filename*0*=utf-8''%C3; filename*1*=%A9t%C3%A9\n",
         "\xc3\xa9t\xc3\xa9",
         "(null)"},
        {"RFC 2047 words in a quoted name, as mail programs write them",
         "Content-Type: application/pdf; name=\"=?UTF-8?B?w6l0w6kucGRm?=\"\n",
         "\xc3\xa9t\xc3\xa9.pdf",
         "(null)"},
        {"an RFC 2231 value is not decoded a second time",
         "Content-Disposition: attachment; filename*=utf-8''%3D%3Futf-8%3FQ%3Fx%3F%3D\n",
         "=?utf-8?Q?x?=",
         "(null)"},
        {"a folded name keeps the blank of its fold (RFC 5322 section 2.2.3)",
         "Content-Disposition: attachment; filename=\"folded\n name.txt\"\n",
         "folded name.txt",
         "(null)"},
        {"an empty name is no name",
         "Content-Disposition: attachment; filename=\"\"\n",
         "(null)",
         "(null)"},
        {"the last Content-Type gives the charset",
         "Content-Type: text/plain; charset=us-ascii\nContent-Type: text/html; charset=koi8-r\n",
         "(null)",
         "koi8-r"},
        {"a later Content-Type without charset clears it",
         "Content-Type: text/plain; charset=us-ascii\nContent-Type: text/html\n",
         "(null)",
         "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The headers go into one part of a multipart message with boundary "b"; the top-level
        // headers name no file and no charset.
        Parsed m("Content-Type: multipart/mixed; boundary=b\n\n--b\n" + c.headers +
                 "\nbody\n--b--\n");
        ASSERT_NE(m.p, nullptr);
        // Headers, then body lines, must be drained in that order before mox_part_begin can open
        // the first part.
        while (mox_next_header(m.p)) {
        }
        while (mox_next_line(m.p)) {
        }
        ASSERT_EQ(mox_part_begin(m.p), 1);
        // The part's fields are complete only after all its headers are read, since a later header
        // can replace an earlier value.
        while (mox_part_next_header(m.p)) {
        }
        EXPECT_EQ(shown(mox_part_file_name(m.p)), c.file_name);
        EXPECT_EQ(shown(mox_part_charset(m.p)), c.charset);
        // The message's own fields are not the part's.
        EXPECT_EQ(mox_message_file_name(m.p), nullptr);
        EXPECT_EQ(mox_message_charset(m.p), nullptr);

        // The same headers at the top of a message give the message's fields.
        Parsed top(c.headers + "\nbody\n");
        while (mox_next_header(top.p)) {
        }
        EXPECT_EQ(shown(mox_message_file_name(top.p)), c.file_name);
        EXPECT_EQ(shown(mox_message_charset(top.p)), c.charset);
    }
}

TEST(ContentFields, MessageEncodingAndRestart)
{
    Parsed m(
        "Content-Transfer-Encoding: BASE64\nContent-Type: text/plain; charset=utf-8\n\naGk=\n");
    // Before any header is read the encoding is UNSET, not OTHER.
    EXPECT_EQ(mox_message_encoding(m.p), MOX_ENC_UNSET);
    while (mox_next_header(m.p)) {
    }
    // The encoding value "BASE64" matches whatever its case.
    EXPECT_EQ(mox_message_encoding(m.p), MOX_ENC_BASE64);
    EXPECT_STREQ(mox_message_charset(m.p), "utf-8");
    // A restarted parser keeps nothing of the previous message's fields.
    std::string next = "Subject: none\n\nx\n";
    // next is declared before the restart and stays alive through the calls that follow it.
    mox_block block{next.data(), next.size()};
    mox_restart(m.p, &block);
    EXPECT_EQ(mox_message_encoding(m.p), MOX_ENC_UNSET);
    EXPECT_EQ(mox_message_charset(m.p), nullptr);
    // An encoding the library does not know is "other", not "none given".
    Parsed other("Content-Transfer-Encoding: x-uuencode\n\nbegin\n");
    while (mox_next_header(other.p)) {
    }
    EXPECT_EQ(mox_message_encoding(other.p), MOX_ENC_OTHER);
    // A null parser gives a null file name and no line end instead of failing.
    EXPECT_EQ(mox_part_file_name(nullptr), nullptr);
    EXPECT_EQ(mox_line_eol(nullptr), MOX_EOL_NONE);
}

TEST(ContentFields, AllocationFailuresLeaveFieldsEmptyOrWhole)
{
    // The part carries two file names: an RFC 2231 name* in Content-Type and an RFC 2047 encoded
    // filename in Content-Disposition. They decode to different strings, so the check below can
    // tell which one was kept.
    const std::string message =
        "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: text/plain; charset=utf-8; name*=utf-8''%C3%A9\n"
        "Content-Disposition: attachment; filename=\"=?utf-8?Q?=C3=A9t=C3=A9?=\"\n"
        "\nbody\n--b--\n";
    moxtest::alloc_sweep([&](long) {
        // Each run copies the message afresh, since the parser walks its block in place.
        std::string bytes = message;
        mox_block block{bytes.data(), bytes.size()};
        mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
        // A parser that could not be created ends that run without checks.
        if (!p)
            return;
        while (mox_next_header(p)) {
        }
        while (mox_next_line(p)) {
        }
        if (mox_part_begin(p)) {
            while (mox_part_next_header(p)) {
            }
            // Either the whole decoded name or none, never a piece of one.
            const char *name = mox_part_file_name(p);
            if (name) {
                // Accepted results are the disposition's decoded filename or the Content-Type's
                // decoded name, each whole. A truncated or half-decoded name matches neither.
                EXPECT_TRUE(std::string(name) == "\xc3\xa9t\xc3\xa9" ||
                            std::string(name) == "\xc3\xa9")
                    << "[" << name << "]";
            }
        }
        mox_end(p);
    });
}

} // namespace
