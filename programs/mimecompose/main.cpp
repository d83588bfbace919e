// mimecompose --from A --to B --subject S [--text FILE] [--html FILE]
// [--attach FILE[;type=T][;name=N]]... [--header 'Name: value']... [--crlf],
// or mimecompose --from-json [--parts DIR]: writes a MIME message on standard
// output through the library's message writer.
//
// Every value given is first rehearsed against a writer that writes
// nowhere, so that a value the writer refuses (a CR or LF in a subject, a
// name that is no field name) is a usage error before a byte goes out; the
// bodies then stream from their files in constant memory.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/output.h"
#include "mimecompose/compose.h"
#include "mimecompose/record.h"
#include "mox.h"

#ifndef MOX_VERSION
// Used only when the build defines no MOX_VERSION. --version prints it after the program name.
#define MOX_VERSION "unknown"
#endif

namespace {

// Printed after each usage complaint and after a refused rehearsal of given options. It repeats
// the first lines of help_text, so a change to the synopsis belongs in both.
const char usage_line[] =
    "usage: mimecompose --from ADDRESS --to ADDRESSES --subject TEXT [--cc ADDRESSES]\n"
    "                   [--text FILE|-] [--html FILE] [--attach FILE[;type=T][;name=N]]...\n"
    "                   [--header 'Name: value']... [--crlf]\n"
    "       mimecompose --from-json [--parts DIR] [--crlf] < RECORD\n";

const char help_text[] =
    "usage: mimecompose --from ADDRESS --to ADDRESSES --subject TEXT [--cc ADDRESSES]\n"
    "                   [--text FILE|-] [--html FILE] [--attach FILE[;type=T][;name=N]]...\n"
    "                   [--header 'Name: value']... [--crlf]\n"
    "       mimecompose --from-json [--parts DIR] [--crlf] < RECORD\n"
    "Writes a MIME message on standard output.\n"
    "\n"
    "  --from LIST        the From field (RFC 5322 addresses; names may be UTF-8)\n"
    "  --to LIST, --cc LIST  recipients (repeatable: the lists are joined)\n"
    "  --subject TEXT     the subject (UTF-8)\n"
    "  --text FILE        the text body (\"-\": standard input); it must be UTF-8\n"
    "                     and is sent as text/plain; charset=utf-8: other bytes\n"
    "                     are refused (status 1), not sent mislabelled\n"
    "  --html FILE        an HTML body (UTF-8); with --text both go in a\n"
    "                     multipart/alternative\n"
    "  --attach FILE[;type=T][;name=N]  a file attached as it is (repeatable);\n"
    "                     type guessed from the extension, name its base name\n"
    "  --header 'Name: value'  another field, written as given (repeatable)\n"
    "  --crlf             lines end in CR LF (the wire form) instead of LF\n"
    "  --from-json        write the message a mimejson record on standard input\n"
    "                     describes (bodies from a record written with --bodies)\n"
    "  --parts DIR        with --from-json: the attachments' files, as\n"
    "                     mimeextract saved them; without it they are left out\n"
    "  --help             this text;  --version: the version\n";

// Codes start at 256 so that none equals a character getopt_long returns, such as ':' or '?'.
// shown_option relies on that bound. main treats the range from opt_from to opt_header as the
// options that describe a message, so their order matters.
enum Long {
    opt_from = 256,
    opt_to,
    opt_cc,
    opt_subject,
    opt_text,
    opt_html,
    opt_attach,
    opt_header,
    opt_crlf,
    opt_from_json,
    opt_parts,
    opt_help,
    opt_version,
};

const struct option long_options[] = {
    {"from", required_argument, nullptr, opt_from},
    {"to", required_argument, nullptr, opt_to},
    {"cc", required_argument, nullptr, opt_cc},
    {"subject", required_argument, nullptr, opt_subject},
    {"text", required_argument, nullptr, opt_text},
    {"html", required_argument, nullptr, opt_html},
    {"attach", required_argument, nullptr, opt_attach},
    {"header", required_argument, nullptr, opt_header},
    {"crlf", no_argument, nullptr, opt_crlf},
    {"from-json", no_argument, nullptr, opt_from_json},
    {"parts", required_argument, nullptr, opt_parts},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Complaint, then the synopsis. The 2 it returns is passed on by main as the exit status for a
// usage error.
int usage(const std::string &complaint)
{
    mimecompose::warn(complaint);
    std::fputs(usage_line, stderr);
    return 2;
}

// Writes the help or version text on standard output, and gives status 1 when flushing fails.
int print(const char *text)
{
    programs::Output out;
    out.str(text);
    return out.flush() ? 0 : 1;
}

// A short option character (1 to 255) in optopt is shown as "-c". For any other value, as for a
// long option, the argument getopt_long just consumed is shown instead.
std::string shown_option(char **argv)
{
    if (optopt > 0 && optopt < 256)
        return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}

// Lists given several times go in one field: RFC 5322 section 3.6 allows
// each of these fields once.
void join(std::string &list, const char *more)
{
    // The first list is taken as it stands and later ones follow after ", ", so "--to a --to b"
    // gives "a, b".
    if (!list.empty())
        list += ", ";
    list += more;
}

// FILE[;type=T][;name=N]: the pieces after a ";" that begin "type=" or
// "name=" are options, any other ";" belongs to the file name or to the
// value before it.
bool parse_attach(const std::string &given, mimecompose::Attachment &a, std::string &complaint)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t semicolon = given.find(';', start);
        std::string piece = given.substr(
            start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
        // A piece counts as an option only after the first piece. Any other piece is glued back,
        // with its ";", onto the one before: "a;b.txt;type=text/plain" gives the path "a;b.txt"
        // and one option.
        bool option =
            !pieces.empty() && (piece.rfind("type=", 0) == 0 || piece.rfind("name=", 0) == 0);
        if (pieces.empty() || option)
            pieces.push_back(piece);
        else
            pieces.back() += ";" + piece;
        if (semicolon == std::string::npos)
            break;
        start = semicolon + 1;
    }
    // The loop always pushes the first piece, so pieces[0] exists even for an empty argument.
    a.path = pieces[0];
    a.given_as = "--attach " + given;
    if (a.path.empty()) {
        complaint = "--attach " + given + ": no file";
        return false;
    }
    for (size_t i = 1; i < pieces.size(); i++) {
        // substr(5) drops the prefix, since "type=" and "name=" are both five characters. The
        // first character then tells which member is set, and a repeated option overwrites the
        // earlier one.
        std::string value = pieces[i].substr(5);
        if (value.empty()) {
            complaint = "--attach " + given + ": an empty " + pieces[i];
            return false;
        }
        (pieces[i][0] == 't' ? a.type : a.name) = value;
    }
    return true;
}

bool equal_names(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// "Name: value" split at the first ":", one space after it dropped.  The
// fields mimecompose writes itself are refused: a second From or
// Content-Type would make the message ambiguous.
bool parse_header(const std::string &given, mimecompose::Field &field, std::string &complaint)
{
    // The split is at the first colon, so a value may hold more colons ("X-Time: 12:00"). A name
    // the writer refuses is caught later, by the rehearsal.
    size_t colon = given.find(':');
    if (colon == std::string::npos) {
        complaint = "--header '" + given + "': no \":\" after a field name";
        return false;
    }
    field.kind = mimecompose::Field::raw;
    field.name = given.substr(0, colon);
    field.value = given.substr(colon + 1);
    // Only one space is dropped: "Name:  v" keeps one leading space.
    if (!field.value.empty() && field.value[0] == ' ')
        field.value.erase(0, 1);
    field.given_as = "--header '" + given + "'";
    // main builds these fields from their own options and adds the --header fields after them.
    static const char *const own[] = {"From", "To", "Cc", "Subject", "MIME-Version"};
    for (const char *name : own)
        if (equal_names(field.name, name)) {
            complaint = field.given_as + ": " + name + " is written from its own option";
            return false;
        }
    if (field.name.size() >= 8 && strncasecmp(field.name.c_str(), "Content-", 8) == 0) {
        complaint = field.given_as + ": the content fields follow the bodies and attachments";
        return false;
    }
    return true;
}

// Output sink for the rehearsal writer. It keeps no byte and returns 1 for every chunk.
int discard(void *, const char *, size_t)
{
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    mimecompose::Message message;
    std::string from, to, cc;
    const char *subject = nullptr;
    std::vector<mimecompose::Field> headers;
    bool crlf = false, from_json = false, descriptive = false;
    const char *parts = nullptr;
    std::string complaint;
    // opterr = 0 silences getopt_long's own messages. The leading ":" in the option string makes a
    // missing argument return ':' instead of '?', so the two cases get different complaints.
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
        // Records whether any message-describing option was given, so that it can be refused
        // alongside --from-json.
        if (option >= opt_from && option <= opt_header)
            descriptive = true;
        switch (option) {
        case opt_from:
            join(from, optarg);
            break;
        case opt_to:
            join(to, optarg);
            break;
        case opt_cc:
            join(cc, optarg);
            break;
        case opt_subject:
            subject = optarg;
            break;
        case opt_text:
            // A later --text or --html replaces an earlier one, and its path is only opened after
            // the rehearsal.
            message.text = mimecompose::Body{optarg, {}, -1};
            break;
        case opt_html:
            message.html = mimecompose::Body{optarg, {}, -1};
            break;
        case opt_attach: {
            mimecompose::Attachment a;
            if (!parse_attach(optarg, a, complaint))
                return usage(complaint);
            message.attachments.push_back(a);
            break;
        }
        case opt_header: {
            mimecompose::Field field;
            if (!parse_header(optarg, field, complaint))
                return usage(complaint);
            headers.push_back(field);
            break;
        }
        case opt_crlf:
            crlf = true;
            break;
        case opt_from_json:
            from_json = true;
            break;
        case opt_parts:
            parts = optarg;
            break;
        case opt_help:
            return print(help_text);
        case opt_version:
            return print("mimecompose (mox) " MOX_VERSION "\n");
        case ':':
            return usage("an argument is missing after " + shown_option(argv));
        default:
            return usage("unknown option " + shown_option(argv));
        }
    }
    if (optind < argc)
        return usage(std::string("unexpected operand ") + argv[optind]);

    if (from_json) {
        if (descriptive)
            return usage("--from-json takes the message from the record alone");
        std::string record;
        // The record is read whole from descriptor 0. A failure has already been reported, hence
        // status 1 with no usage line.
        if (!mimecompose::read_record(0, record))
            return 1;
        if (!mimecompose::message_from_record(record, parts, message))
            return 1;
    } else {
        if (parts != nullptr)
            return usage("--parts goes with --from-json");
        if (from.empty())
            return usage("--from is missing");
        if (to.empty())
            return usage("--to is missing");
        if (subject == nullptr)
            return usage("--subject is missing");
        // Standard input can be read only once, so it can feed one body at most.
        if (message.text && message.html && message.text->path == "-" && message.html->path == "-")
            return usage("--text and --html cannot both read standard input");
        using mimecompose::Field;
        // Field order is From, To, Cc and Subject, then the --header fields in the order given.
        // given_as quotes the option for the writer's diagnostics.
        message.fields.push_back({Field::addresses, "From", from, 0, 0, "--from '" + from + "'"});
        message.fields.push_back({Field::addresses, "To", to, 0, 0, "--to '" + to + "'"});
        if (!cc.empty())
            message.fields.push_back({Field::addresses, "Cc", cc, 0, 0, "--cc '" + cc + "'"});
        message.fields.push_back(
            {Field::text, "Subject", subject, 0, 0, std::string("--subject '") + subject + "'"});
        message.fields.insert(message.fields.end(), headers.begin(), headers.end());
    }

    const int options = crlf ? MOX_WRITER_CRLF : 0;
    // What was given is usage (status 2); what a record holds is data.
    const int refused = from_json ? 1 : 2;
    // The rehearsal makes every writer call with empty bodies against a sink, so a refused value
    // is found before anything reaches standard output.
    mox_writer *rehearsal = mox_writer_new(discard, nullptr, options);
    if (rehearsal == nullptr) {
        mimecompose::warn("memory exhausted");
        return 1;
    }
    bool fits = mimecompose::write_message(rehearsal, message, true);
    // The error is read before the writer is freed. Running out of memory is no fault of the
    // input, so it gives status 1 with no synopsis.
    bool exhausted = mox_writer_error(rehearsal) == MOX_WRITER_NO_MEMORY;
    mox_writer_free(rehearsal);
    if (!fits) {
        if (exhausted)
            return 1;
        // write_message has already named the refused value. Only for given options does the
        // synopsis follow.
        std::fputs(from_json ? "" : usage_line, stderr);
        return refused;
    }

    // Files are opened only after the rehearsal passed. close_sources runs even on failure, since
    // some files may already be open.
    if (!mimecompose::open_sources(message)) {
        mimecompose::close_sources(message);
        return 1;
    }
    // The real writer goes to descriptor 1, with the same line-ending option as the rehearsal.
    mox_writer *writer = mox_writer_new_fd(1, options);
    if (writer == nullptr) {
        mimecompose::warn("memory exhausted");
        mimecompose::close_sources(message);
        return 1;
    }
    bool written = mimecompose::write_message(writer, message, false);
    mox_writer_free(writer);
    mimecompose::close_sources(message);
    // A failure partway leaves whatever was written on standard output, and the status is 1.
    return written ? 0 : 1;
}
