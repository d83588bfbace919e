// parts++: list the parts of a mail message with libmox's C++ layer.
//
//     parts++ [FILE]        (standard input without FILE)
//
// Prints what parts.c prints, line for line: number, content type, transfer
// encoding, file name and decoded size of every part, tab-separated.
//
// Build against an installed libmox:
//     c++ -std=c++20 parts.cpp $(pkg-config --cflags --libs --static mox) -o parts++
// or with CMake: find_package(mox) and link mox::mox (see CMakeLists.txt).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <mox.hpp>

namespace {

// Counts the decoded bytes of a body, one line at a time.
class Sizer {
  public:
    void count(mox::encoding encoding, mox::cstring_view line)
    {
        out_.clear();
        switch (encoding) {
        case mox::encoding::base64:
            // A line that ends inside a group still counts its whole groups.
            (void)base64_.decode(line, out_);
            size_ += out_.size();
            break;
        case mox::encoding::quoted_printable:
            // The parser hands lines out without their LF; the decoder needs
            // it to tell a soft line break from a cut-off escape.
            with_break_.assign(line);
            with_break_ += '\n';
            (void)mox::qp_decode(with_break_, out_);
            size_ += out_.size();
            break;
        default:
            size_ += line.size() + 1;
            break;
        }
    }
    std::uint64_t take()
    {
        std::uint64_t size = size_;
        size_ = 0;
        return size;
    }

  private:
    mox::base64_decoder base64_;
    mox::buffer out_;
    std::string with_break_;
    std::uint64_t size_ = 0;
};

void print_part(std::size_t number, std::optional<std::string_view> type, mox::encoding encoding,
                std::optional<std::string_view> name, std::uint64_t size)
{
    std::cout << number << '\t' << type.value_or("-") << '\t' << mox::to_string(encoding) << '\t'
              << name.value_or("-") << '\t' << size << '\n';
}

} // namespace

int main(int argc, char **argv)
{
    int fd = 0;
    if (argc > 1 && (fd = open(argv[1], O_RDONLY)) < 0) {
        std::cerr << "parts++: cannot open " << argv[1] << '\n';
        return 1;
    }
    mox::result<mox::parser> opened = mox::parser::from_fd(fd);
    if (!opened) {
        std::cerr << "parts++: " << mox::describe(opened.error()) << '\n';
        return 1;
    }
    mox::parser &p = *opened;

    // The parser tracks the top-level content type; the encoding and file
    // name of a message that is not multipart come from its headers.
    mox::encoding encoding = mox::encoding::unset;
    std::optional<std::string> name;
    for (mox::header h : p.headers()) {
        if (!h.is_field())
            continue;
        if (h.is("Content-Transfer-Encoding")) {
            std::optional<mox::cstring_view> value = h.main_value();
            encoding = value ? mox::encoding_of(*value) : mox::encoding::unset;
        } else if (!name && (h.is("Content-Type") || h.is("Content-Disposition"))) {
            std::optional<mox::param> param =
                h.find_param(h.is("Content-Type") ? "name" : "filename");
            if (param && param->value())
                name.emplace(*param->value()); // the header dies at the next pull
        }
    }

    Sizer sizer;
    for (mox::cstring_view line : p.lines())
        sizer.count(encoding, line);
    std::uint64_t body_size = sizer.take();
    if (!p.is_multipart())
        print_part(1, p.content_type_value(), encoding, name, body_size);

    for (const mox::part &part : p.parts()) {
        for (mox::cstring_view line : part.lines()) // passes over the part's headers first
            sizer.count(part.encoding(), line);
        print_part(part.number(),
                   part.content_type_value(),
                   part.encoding(),
                   part.filename(),
                   sizer.take());
    }

    std::cout.flush();
    return p.read_error() || !std::cout ? 1 : 0;
}
