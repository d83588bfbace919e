// mox._mox: the module table.  The binding of the C interface (mox.h) is
// described in binding.h.
#include "binding.h"

namespace mox_python {

// Null until mox/__init__.py calls _setup. Every field getter that maps codes to Python enums goes
// through it.
Classes *g_classes = nullptr;
// Set once when the module loads and never released.
PyObject *g_stale_error = nullptr;

} // namespace mox_python

using namespace mox_python;

PYBIND11_MODULE(_mox, m)
{
    m.doc() = "Binding of libmox's C interface; use the package mox.";

    // Kept for the life of the process, as the module is.
    g_stale_error = PyErr_NewExceptionWithDoc(
        "mox.StaleError",
        "A Header, Part, iterator or archive message used after the pull that\n"
        "invalidated it: the parser has moved on and reuses the memory it "
        "referred to.",
        PyExc_RuntimeError,
        nullptr);
    if (!g_stale_error)
        throw py::error_already_set();
    // py::handle takes no reference; the module attribute takes its own, and g_stale_error keeps
    // the original.
    m.attr("StaleError") = py::handle(g_stale_error);

    m.def(
        "_setup",
        [](py::object content_type,
           py::object encoding,
           py::object disposition,
           py::object address,
           py::object address_list) {
            // Allocated on the first call; a later call replaces the classes in place, so the
            // pointer stays valid.
            if (!g_classes)
                g_classes = new Classes();
            *g_classes = Classes{content_type, encoding, disposition, address, address_list};
        },
        "Hands the package's Python classes to the binding (done by "
        "mox/__init__.py).");

    // The C constants by name, for the package's Python enums.
    py::dict codes;
    codes["CT_OTHER"] = MOX_CT_OTHER;
    codes["CT_TEXT"] = MOX_CT_TEXT;
    codes["CT_MULTIPART"] = MOX_CT_MULTIPART;
    codes["ENC_OTHER"] = MOX_ENC_OTHER;
    codes["ENC_UNSET"] = MOX_ENC_UNSET;
    codes["ENC_BASE64"] = MOX_ENC_BASE64;
    codes["ENC_7BIT"] = MOX_ENC_7BIT;
    codes["ENC_8BIT"] = MOX_ENC_8BIT;
    codes["ENC_QP"] = MOX_ENC_QP;
    codes["ENC_BINARY"] = MOX_ENC_BINARY;
    codes["ENC_UUENCODE"] = MOX_ENC_UUENCODE;
    codes["DISP_NONE"] = MOX_DISP_NONE;
    codes["DISP_INLINE"] = MOX_DISP_INLINE;
    codes["DISP_ATTACHMENT"] = MOX_DISP_ATTACHMENT;
    codes["DISP_FORMDATA"] = MOX_DISP_FORMDATA;
    m.attr("CODES") = codes;

    // The limits' defaults by their keyword names (mox_limit_default).
    py::dict limits;
    // Codes run from 1 to MOX_LIMIT_LAST. Dashes become underscores so each name can be a keyword
    // argument: a name "a-b" becomes "a_b".
    for (std::int32_t code = 1; code <= MOX_LIMIT_LAST; ++code) {
        std::string name = mox_limit_name(code);
        for (char &c : name)
            if (c == '-')
                c = '_';
        limits[py::str(name)] = mox_limit_default(code);
    }
    m.attr("DEFAULT_LIMITS") = limits;

    bind_views(m);
    // This sets g_line_iter_type, which line_iter() needs before Message.lines() or Part.lines()
    // can run.
    bind_line_iter(m);
    bind_parts(m);
    bind_decoded(m);
    bind_records(m);
    bind_message(m);
    bind_archives(m);
    bind_writer(m);
}
