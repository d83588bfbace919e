// Reading speed of the library: the line reader from a descriptor and from
// memory (bytes/s and lines/s), mox_header_parse on typical header lines
// (headers/s), and a whole walk of a multipart message the way mimetrace
// does it (bytes/s), from a descriptor and from memory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mox.h"

namespace {

// A multipart/mixed message of about `size` bytes with CR LF lines: text
// parts, quoted-printable HTML, base64 attachments and every fourth part a
// nested multipart/alternative.
std::string multipart_message(size_t size)
{
    const std::string text = "The quick brown fox jumps over the lazy dog; again and again.\r\n";
    // Each HTML line ends in a soft break "=", so the 60 lines of a part decode as one long line.
    const std::string html = "<p style=3D\"margin: 0\">caf=C3=A9 and more text in a paragraph=\r\n";
    // One 76-character base64 line plus CR LF, 78 bytes.
    const std::string b64 =
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    // The outer boundary "outer" is declared here; "preamble" is the text before the first part.
    std::string m = "From: bench@example.org\r\nTo: list@example.org\r\nSubject: walk\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\npreamble\r\n";
    // Each pass adds one part, cycling plain text, quoted-printable HTML, base64 attachment and
    // nested alternative; the last part may push the message past size.
    for (int i = 0; m.size() < size; ++i) {
        switch (i % 4) {
        case 0:
            m += "--outer\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
            for (int k = 0; k < 60; ++k)
                m += text;
            break;
        case 1:
            m += "--outer\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
            for (int k = 0; k < 60; ++k)
                m += html;
            break;
        case 2:
            m += "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment;\r\n\tfilename=\"report.pdf\"\r\n\r\n";
            // 400 lines of 78 bytes, 31,200 bytes of base64 per attachment.
            for (int k = 0; k < 400; ++k)
                m += b64;
            break;
        default:
            // The nested part uses its own boundary "inner", closed by "--inner--" below.
            m += "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                 "--inner\r\nContent-Type: text/plain\r\n\r\n";
            for (int k = 0; k < 30; ++k)
                m += text;
            m += "--inner\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: "
                 "quoted-printable\r\n\r\n";
            for (int k = 0; k < 30; ++k)
                m += html;
            m += "--inner--\r\n";
        }
    }
    // The closing outer boundary, then an epilogue after it.
    m += "--outer--\r\nepilogue\r\n";
    return m;
}

const std::string &message()
{
    // 8 << 20 = 8 MiB, built on the first call and shared by all benchmarks in this file.
    static const std::string m = multipart_message(8 << 20);
    return m;
}

// The message in a temporary file, opened once per benchmark.
class MessageFile {
  public:
    MessageFile()
    {
        char path[] = "/tmp/mox-bench-XXXXXX";
        // mkstemp replaces XXXXXX with a unique name and opens the file.
        fd_ = mkstemp(path);
        if (fd_ >= 0) {
            // The name is removed at once; the open descriptor still works, and the file goes away
            // when it is closed.
            unlink(path);
            const std::string &m = message();
            // On a short or failed write the descriptor is closed and fd_ set to -1, so rewound
            // returns -1 and the benchmarks skip.
            if (write(fd_, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~MessageFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Seeks back to the start for each pass; returns -1 when there is no file or the seek fails.
    int rewound() const { return fd_ >= 0 && lseek(fd_, 0, SEEK_SET) == 0 ? fd_ : -1; }

  private:
    int fd_ = -1;
};

void set_rates(benchmark::State &state, const char *what, uint64_t count)
{
    // Bytes are the whole message once per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message().size()));
    // kIsRate divides the count by the elapsed time, giving lines or items per second.
    state.counters[what] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

void BM_LineReaderDescriptor(benchmark::State &state)
{
    MessageFile file;
    mox_line_reader *reader = mox_line_reader_new(-2, MOX_READ_BLOCK);
    uint64_t lines = 0;
    for (auto _ : state) {
        int fd = file.rewound();
        // Checked inside the loop, so a missing file or reader skips the run on the first pass.
        if (fd < 0 || reader == nullptr) {
            state.SkipWithError("no temporary file");
            break;
        }
        // Reset hands the reader the rewound descriptor before each pass.
        mox_line_reader_reset(reader, fd);
        while (char *line = mox_line_reader_next(reader)) {
            benchmark::DoNotOptimize(line);
            ++lines;
        }
    }
    set_rates(state, "lines/s", lines);
    mox_line_reader_free(reader);
}

void BM_LineReaderMemory(benchmark::State &state)
{
    // A copy of the message that isn't const and lives until the function returns, so it outlasts
    // every pass.
    std::string copy = message();
    mox_line_reader *reader = mox_line_reader_new(-1, MOX_READ_BLOCK);
    // What the parser does to hand the reader a caller's block.
    free(reader->origin);
    // origin is cleared after being freed, and own_block set to 0, before the reader is given the
    // caller's block.
    reader->origin = nullptr;
    reader->own_block = 0;
    uint64_t lines = 0;
    for (auto _ : state) {
        mox_line_reader_reset(reader, -1);
        // The block fields are set after the reset in every pass, so each pass starts at the start
        // of copy with all of it available.
        reader->block = reader->cursor = copy.data();
        reader->size = reader->avail = copy.size();
        while (char *line = mox_line_reader_next(reader)) {
            benchmark::DoNotOptimize(line);
            ++lines;
        }
    }
    set_rates(state, "lines/s", lines);
    mox_line_reader_free(reader);
}

// Header lines as they come in real mail, comments and quotes included.
const std::vector<std::string> &typical_headers()
{
    static const std::vector<std::string> lines = {
        "Received: from mx1.example.net (mx1.example.net [192.0.2.1]) by mail.example.org "
        "(Postfix) with ESMTPS id 4F00001 for <list@example.org>; Tue, 8 Dec 2026 10:01:01 +0100",
        "From: \"Sender, The\" <sender@example.net>",
        "To: list@example.org, \"Someone Else\" <else@example.com>",
        "Subject: Re: the minutes of the meeting",
        "Date: Tue, 8 Dec 2026 10:01:07 +0100 (CET)",
        "Message-ID: <1.685739157@mail.example.net>",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"=_outer_mixed_boundary\"",
        "Content-Type: text/plain; charset=utf-8; format=flowed",
        "Content-Transfer-Encoding: quoted-printable",
        "Content-Disposition: attachment; filename=\"report 2026.pdf\"; size=10240",
    };
    return lines;
}

void BM_HeaderParseTypical(benchmark::State &state)
{
    const auto &lines = typical_headers();
    // Both totals add up over all iterations.
    uint64_t headers = 0, bytes = 0;
    for (auto _ : state) {
        for (const std::string &line : lines) {
            mox_header *header = mox_header_parse(line.c_str());
            benchmark::DoNotOptimize(header);
            mox_header_free(header);
            // Each parsed line counts in full, its field name included.
            bytes += line.size();
        }
        headers += lines.size();
    }
    // bytes already holds the total over all iterations, so it isn't multiplied by iterations().
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(headers), benchmark::Counter::kIsRate);
}

// Everything mimetrace pulls: headers, body lines, every part.
uint64_t walk(mox_parser *parser)
{
    // Counts the top-level headers, then the top body lines, then the headers and lines of each
    // part, in that order.
    uint64_t items = 0;
    while (mox_next_header(parser))
        ++items;
    while (mox_next_line(parser))
        ++items;
    // Parts are only read while the message is multipart and not at end of input; the loop ends
    // when mox_part_begin returns false.
    while (!mox_is_eof(parser) && (parser->content_type & MOX_CT_MULTIPART) &&
           mox_part_begin(parser)) {
        while (mox_part_next_header(parser))
            ++items;
        while (char *line = mox_part_next_line(parser)) {
            benchmark::DoNotOptimize(line);
            ++items;
        }
    }
    return items;
}

void BM_WalkDescriptor(benchmark::State &state)
{
    MessageFile file;
    uint64_t items = 0;
    for (auto _ : state) {
        // The descriptor is passed by address to mox_begin, so it is kept as int32_t.
        int32_t fd = file.rewound();
        mox_parser *parser = fd >= 0 ? mox_begin(MOX_SRC_FD, &fd) : nullptr;
        if (parser == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        items += walk(parser);
        // Each pass builds and ends its own parser.
        mox_end(parser);
    }
    set_rates(state, "items/s", items);
}

void BM_WalkMemory(benchmark::State &state)
{
    std::string copy = message();
    // The same pointer and size describe the copy in every pass.
    mox_block block{copy.data(), copy.size()};
    uint64_t items = 0;
    for (auto _ : state) {
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        if (parser == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        items += walk(parser);
        mox_end(parser);
    }
    set_rates(state, "items/s", items);
}

} // namespace

// All but the header benchmark report milliseconds; that one uses nanoseconds.
BENCHMARK(BM_LineReaderDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineReaderMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderParseTypical);
BENCHMARK(BM_WalkDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkMemory)->Unit(benchmark::kMillisecond);
