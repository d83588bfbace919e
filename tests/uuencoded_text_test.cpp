// Files uuencoded inside text (MOX_WALK_UUENCODED): the text part is cut
// before each "begin" line, the file and the text after it handed out as
// entities of their own, and nothing of the input is lost or read twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mox.h"
#include "mox.hpp"
#include "support/programs.h"

namespace {

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

// Each entity as "index<within id type name [defects]: decoded body", the
// message read from memory or, with from_file, through a descriptor (where
// a line held for the next piece lives in the reader's buffer).
std::string pieces(const std::string &message, int32_t flags = MOX_WALK_UUENCODED,
                   bool from_file = false)
{
    std::string text = message;
    mox_block block{text.data(), text.size()};
    FILE *file = nullptr;
    int32_t fd = -1;
    if (from_file) {
        file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        std::rewind(file);
        fd = fileno(file);
    }
    mox_parser *parser = from_file ? mox_begin(MOX_SRC_FD, &fd) : mox_begin(MOX_SRC_BUFFER, &block);
    mox_walk *walk = mox_walk_new(parser);
    std::string body;
    mox_body_reader *reader = mox_body_reader_new(append, &body);
    mox_walk_set_flags(walk, flags);
    std::string out;
    for (const mox_entity *e; (e = mox_walk_next(walk)) != nullptr;) {
        const char *name = mox_walk_file_name(walk); // reads the headers first
        if (e->multipart)
            continue;
        body.clear();
        EXPECT_TRUE(mox_walk_read_body(walk, reader, MOX_BODY_BYTES, MOX_LINES_ASIS));
        out += std::to_string(e->index) + "<" + std::to_string(e->within) + " " + e->part_id + " " +
               e->media_type + " " + (name ? name : "-");
        size_t count = 0;
        const mox_defect *defects = mox_walk_defects(walk, &count);
        for (size_t i = 0; i < count; ++i)
            if (defects[i].entity == e->index)
                out += std::string(" [") + mox_defect_name(defects[i].kind) + "]";
        out += ": " + body + "|\n";
    }
    EXPECT_FALSE(mox_walk_failed(walk));
    EXPECT_EQ(mox_walk_bytes(walk), message.size());
    mox_body_reader_free(reader);
    mox_walk_free(walk);
    mox_end(parser);
    if (file != nullptr)
        std::fclose(file);
    return out;
}

// "hi there" and "ok", uuencoded.
const std::string kHiThere = "(:&D@=&AE<F4 \n`\n";
const std::string kOk = "\";VL \n`\n";

TEST(UuencodedText, FilesAreCutFromTheTextAroundThem)
{
    struct Case {
        const char *what;
        std::string message;
        std::string expected;
    } cases[] = {
        {"a message of text, text after the file",
         "Subject: s\n\nhello\n\nbegin 644 hi.txt\n" + kHiThere + "end\nbye\n",
         "0<-1 1 text/plain -: hello\n\n|\n"
         "1<0 1.u1 application/octet-stream hi.txt: hi there|\n"
         "2<0 1 text/plain -: bye\n|\n"},
        {"a part of a multipart, nothing after the file",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nsee\nbegin 600 a b.txt\n" + kOk +
             "end\n--b\n\nlast\n--b--\n",
         "1<-1 1 text/plain -: see\n|\n"
         "2<1 1.u1 application/octet-stream a b.txt: ok|\n"
         "3<-1 2 text/plain -: last|\n"},
        {"files back to back, the first without its end",
         "\nbegin 644 one\n" + kOk + "begin 644 two\n" + kHiThere + "end\n",
         "0<-1 1 text/plain -: |\n"
         "1<0 1.u1 application/octet-stream one [damaged-encoding]: ok|\n"
         "2<0 1.u2 application/octet-stream two: hi there|\n"},
        {"a file whose end never comes runs to the end of the text",
         "\ntext\nbegin 644 cut.bin\n(:&D@=&AE<F4 \n",
         "0<-1 1 text/plain -: text\n|\n"
         "1<0 1.u1 application/octet-stream cut.bin [damaged-encoding]: hi there|\n"},
        {"a name in the text's charset",
         "Content-Type: text/plain; charset=iso-8859-1\n\nbegin 644 caf\xe9.txt\n" + kOk + "end\n",
         "0<-1 1 text/plain -: |\n"
         "1<0 1.u1 application/octet-stream caf\xc3\xa9.txt: ok|\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pieces(c.message), c.expected) << c.what;
        EXPECT_EQ(pieces(c.message, MOX_WALK_UUENCODED, true), c.expected) << c.what;
    }
}

// Only text whose lines stand as written is cut, only at a "begin" line
// with a mode and a name, and only when asked.
TEST(UuencodedText, OtherTextIsNotCut)
{
    const std::string file = "begin 644 hi.txt\n" + kHiThere + "end\n";
    struct Case {
        const char *what;
        std::string message;
        int32_t flags;
    } cases[] = {
        {"not asked for", "\n" + file, 0},
        {"HTML", "Content-Type: text/html\n\n" + file, MOX_WALK_UUENCODED},
        {"quoted-printable text",
         "Content-Transfer-Encoding: quoted-printable\n\n" + file,
         MOX_WALK_UUENCODED},
        {"no mode", "\nbegin hi.txt\n" + kOk + "end\n", MOX_WALK_UUENCODED},
        {"no name", "\nbegin 644\n" + kOk + "end\n", MOX_WALK_UUENCODED},
        {"prose", "\nbegin 1999 was a year\n", MOX_WALK_UUENCODED},
    };
    for (const Case &c : cases) {
        const std::string out = pieces(c.message, c.flags);
        EXPECT_EQ(out.find("application/octet-stream"), std::string::npos) << c.what << out;
        EXPECT_EQ(out.find("<0 "), std::string::npos) << c.what << ": no piece\n" << out;
    }
}

// The record of a message in memory, with its text.
std::string record(const std::string &message)
{
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    mox_buffer *out = mox_buffer_new();
    mox_record_options options{MOX_RECORD_BODIES, 0, nullptr, -1, nullptr, nullptr, nullptr, 0};
    const bool ok = p != nullptr && out != nullptr && mox_record_write(p, &options, out);
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    mox_buffer_free(out);
    mox_end(p);
    return text;
}

const std::string kSimple = "Subject: s\n\nhello\n\nbegin 644 hi.txt\n" + kHiThere + "end\nbye\n";
const std::string kMultipart = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nsee\n"
                               "begin 600 a b.txt\n" +
                               kOk + "end\nthanks\n--b\n\nlast\n--b--\n";

// The record keeps JMAP's shape: the file is an attachment (in the body
// structure beside its text part when a multipart holds them), the text
// part's size and value are those of the text around the file.
TEST(UuencodedText, RecordsGiveTheFilesAsAttachments)
{
    const std::string simple = record(kSimple);
    EXPECT_NE(simple.find("\"hasAttachment\":true"), std::string::npos) << simple;
    EXPECT_NE(simple.find("\"bodyStructure\":{\"partId\":\"1\",\"type\":\"text/plain\","
                          "\"charset\":\"us-ascii\",\"disposition\":null,\"name\":null,"
                          "\"cid\":null,\"size\":11,\"subParts\":null}"),
              std::string::npos)
        << simple;
    EXPECT_NE(simple.find("\"attachments\":[{\"partId\":\"1.u1\",\"type\":"
                          "\"application/octet-stream\",\"charset\":null,\"disposition\":"
                          "\"attachment\",\"name\":\"hi.txt\",\"cid\":null,\"size\":8}]"),
              std::string::npos)
        << simple;
    EXPECT_NE(simple.find("\"bodyValues\":{\"1\":{\"value\":\"hello\\n\\nbye\\n\""),
              std::string::npos)
        << simple;

    const std::string nested = record(kMultipart);
    EXPECT_NE(nested.find("\"subParts\":[{\"partId\":\"1\",\"type\":\"text/plain\","
                          "\"charset\":\"us-ascii\",\"disposition\":null,\"name\":null,"
                          "\"cid\":null,\"size\":10,\"subParts\":null},{\"partId\":\"1.u1\""),
              std::string::npos)
        << nested;
    EXPECT_NE(nested.find("\"1\":{\"value\":\"see\\nthanks\""), std::string::npos) << nested;
    EXPECT_NE(nested.find("\"name\":\"a b.txt\",\"cid\":null,\"size\":2}"), std::string::npos)
        << nested;
}

// mimeextract saves each file under its name and the text around it in the
// text part's file; the listing gives the text part's whole size.
TEST(UuencodedText, MimeextractSavesTheFilesAndTheTextAroundThem)
{
    struct Case {
        const std::string &message;
        const char *text_file;
        const char *text;
        const char *file;
        std::string content;
        const char *listing;
    } cases[] = {
        {kSimple,
         "part-1.txt",
         "hello\n\nbye\n",
         "hi.txt",
         "hi there",
         "1 text/plain - - 11 part-1.txt\n"
         "2 application/octet-stream x-uuencode attachment 8 hi.txt\n"},
        {kMultipart,
         "part-1.txt",
         "see\nthanks",
         "a b.txt",
         "ok",
         "1 text/plain - - 10 part-1.txt\n"
         "2 application/octet-stream x-uuencode attachment 2 a b.txt\n"
         "3 text/plain - - 4 part-3.txt\n"},
    };
    for (const Case &c : cases) {
        const std::string input = moxtest::write_temp_file(c.message, "message.eml");
        const std::string dir = moxtest::make_temp_dir();
        const moxtest::RunResult saved = moxtest::run_program("mimeextract", {"-d", dir, input});
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.err, "");
        EXPECT_EQ(moxtest::read_file(dir + "/" + c.text_file), c.text);
        EXPECT_EQ(moxtest::read_file(dir + "/" + c.file), c.content);
        const std::string empty = moxtest::make_temp_dir();
        const moxtest::RunResult listed =
            moxtest::run_program("mimeextract", {"-l", "-d", empty, input});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, c.listing);
    }
}

// The C++ layer gives the same pieces, and each decoded body ends as the
// walk says: the text before a file keeps the break before its "begin"
// line, also with CR LF.
TEST(UuencodedText, CxxPartsAndTheirDecodedBodies)
{
    const std::string message = "Subject: s\r\n\r\nhello\r\n\r\nbegin 644 hi.txt\r\n"
                                "(:&D@=&AE<F4 \r\n`\r\nend\r\nbye\r\n";
    auto p = mox::parser::from_memory(message);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->reads_uuencoded());
    p->read_uuencoded();
    EXPECT_TRUE(p->reads_uuencoded());
    std::string body;
    for (std::string_view chunk : p->decoded())
        body += chunk;
    EXPECT_EQ(body, "hello\r\n\r\n");
    std::string out;
    for (const mox::part &part : p->parts()) {
        std::string content;
        for (std::string_view chunk : part.decoded())
            content += chunk;
        const std::optional<mox::cstring_view> name = part.file_name();
        out += std::string(*part.part_id()) + " " + std::string(*part.media_type()) + " " +
               (name ? std::string(*name) : "-") + " " +
               std::to_string(part.within() ? static_cast<int>(*part.within()) : -1) +
               (part.is_uuencoded() ? " file" : " text") + ": " + content + "|\n";
    }
    EXPECT_EQ(out,
              "1.u1 application/octet-stream hi.txt 0 file: hi there|\n"
              "1 text/plain - 0 text: bye\r\n|\n");
}

} // namespace
