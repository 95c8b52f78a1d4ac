// The extension module tolvane._tolvane: NumPy arrays in and out of the
// entries of python/api.hpp. It only converts: float64 arrays of any layout
// in (copied only when they are not C-contiguous float64), arrays that own
// their buffers out, the GIL released around every entry, the library's
// exceptions and warnings as Python's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "python/api.hpp"
#include "tolvane/version.hpp"

namespace py = pybind11;

namespace {

using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The warning class and the repeated-point error, made when the module is.
py::handle conditioning_warning;
py::handle repeated_point_error;

// Writes the shape the way Python prints a tuple, for use in error messages: "()" for a scalar,
// "(3,)" with its comma for 1-D, "(4, 2)" for 2-D.
std::string shape_of(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Checks the number of dimensions only; an empty array passes, and lengths that must agree are
// left to the entry. The span borrows the array's buffer, so the array has to outlive it. In the
// bindings it does, because the arguments live until the bound function returns.
api::cspan vec(const darray& a, const char* name) {
  if (a.ndim() != 1)
    throw py::value_error(std::string(name) + " must be 1-D, not of shape " + shape_of(a));
  return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

// The new array's elements are not initialized, so the entry that receives it has to fill them
// all.
py::array_t<double> out_vec(std::size_t m) {
  return py::array_t<double>(static_cast<py::ssize_t>(m));
}

// A flat view of all elements, row by row for a 2-D array. It is taken while the GIL is held, so
// that the entry later works on plain memory and never on the array object.
std::span<double> span_of(py::array_t<double>& a) {
  return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

// Needs the GIL, so callers run it after the block that released it has closed. When Python's
// warning filters turn the warning into an exception, PyErr_WarnEx returns a negative value with
// the error already set; it is passed on and the computed result is dropped.
void warn(const api::system_note& note) {
  if (note.warning.empty()) return;
  if (PyErr_WarnEx(conditioning_warning.ptr(), note.warning.c_str(), 2) < 0)
    throw py::error_already_set();
}

// Bytes that are not valid UTF-8 become replacement characters instead of raising, so a message
// can always be shown. The decoder returns a new reference, which reinterpret_steal takes over
// without counting it twice.
py::str text(const std::string& s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace"));
}

// Labels are 8 bytes of the file, each byte one character.
py::list labels(const std::vector<std::string>& l) {
  py::list out;
  // Latin-1 has a character for every byte value, so no label can fail to decode and the default
  // error handling (nullptr) never comes into play.
  for (const std::string& s : l)
    out.append(py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(s.data(), static_cast<py::ssize_t>(s.size()), nullptr)));
  return out;
}

py::list lines(const std::vector<std::string>& l) {
  py::list out;
  for (const std::string& s : l) out.append(text(s));
  return out;
}

// Copies the vector into an array with its own buffer, because the records it comes from are gone
// when the bound function returns.
template <class T>
py::array_t<T> array_of(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The weights of a set of targets, made once and applied to any responses.
using factors = api::factor_set;

// The coordinates are copied because the factors outlive the caller's arrays. Each istn is 0,
// which marks a target that is kriged and not copied from a station; only load() can bring in
// other values. If the warning is raised as an exception, no Factors object is made.
factors make_factors(const darray& sx, const darray& sy, const darray& tx, const darray& ty) {
  const api::cspan x = vec(sx, "sx"), y = vec(sy, "sy"), t = vec(tx, "tx"), u = vec(ty, "ty");
  factors f;
  f.sx.assign(x.begin(), x.end());
  f.sy.assign(y.begin(), y.end());
  f.tx.assign(t.begin(), t.end());
  f.ty.assign(u.begin(), u.end());
  f.istn.assign(t.size(), 0);
  api::system_note note;
  {
    py::gil_scoped_release nogil;
    // One row of n weights per target, so the weight of station i for target t is at t * n + i;
    // 2500 targets and 120 stations take 300000 doubles. This is plain C++ memory and needs no
    // GIL.
    f.w.resize(t.size() * x.size());
    note = api::weights(x, y, t, u, f.w);
  }
  warn(note);
  return f;
}

// A 1-D z is treated as one column (k = 1) and gives a 1-D result; a 2-D z gives one result column
// per column of z. With 37 stations, 3 targets and z of shape (37, 8), the entry reads 296 values
// and writes 24 into shape (3, 8).
py::array apply(const factors& f, const darray& z) {
  const std::size_t m = f.tx.size(), n = f.sx.size();
  if (z.ndim() != 1 && z.ndim() != 2)
    throw py::value_error("z must be of shape (n,) or (n, k), not " + shape_of(z));
  // Comes after the check of the dimensions, since a 0-D array has no shape(0) to ask for.
  if (static_cast<std::size_t>(z.shape(0)) != n)
    throw py::value_error("z has " + std::to_string(z.shape(0)) + " rows, the factors " +
                          std::to_string(n) + " stations");
  const std::size_t k = z.ndim() == 2 ? static_cast<std::size_t>(z.shape(1)) : 1;
  py::array_t<double> out =
      z.ndim() == 2
          ? py::array_t<double>({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)})
          : out_vec(m);
  // darray is C-contiguous, so the response of station i in column c is at i * k + c. A
  // Fortran-ordered or strided z has already been copied into that layout by the argument
  // conversion.
  const api::cspan zs{z.data(), static_cast<std::size_t>(z.size())};
  const std::span<double> o = span_of(out);
  {
    py::gil_scoped_release nogil;
    api::apply_factors(f, zs, k, o);
  }
  return out;
}

// The drift origin and the station limit are written out here as text and do not follow the
// engine's constants; a change there has to be repeated here.
constexpr const char* module_doc =
    R"(Universal kriging of station responses onto target points, bit for bit
as the program tolvane computes it.

The variogram is the distance, gamma(h) = h, with the unbiasedness
constraint and a linear drift in x and y about the origin x0 = 595870,
y0 = 1568450 (feet). At most 750 stations; any number of targets.

Arrays are float64 and 1-D (any layout; copied only when not C-contiguous
float64). Every computation releases the GIL and runs on the engine's
threads; results never depend on the thread count.

    import numpy as np, tolvane
    est = tolvane.krige(sx, sy, z, tx, ty)       # as tolvane writes them
    f = tolvane.Factors(sx, sy, tx, ty)          # the weights, once
    est2 = f.apply(np.column_stack([z, 2 * z]))  # each column as krige()

Errors: RepeatedPointError (a ValueError) for two stations at one place,
ValueError for arrays that do not fit or a system that cannot be inverted,
OSError for a file that cannot be opened. ConditioningWarning is warned
where tolvane warns of the kriging system.)";

}  // namespace

// The two exception types are made before any entry is bound, because warn() and the translator
// use the global handles without testing them. The name _tolvane must match that of the
// extension's file, or Python cannot import it.
PYBIND11_MODULE(_tolvane, m) {
  m.doc() = module_doc;
  m.attr("__version__") = tolvane::version;

  // The handle keeps the reference returned here and never releases it, while add_object takes one
  // of its own for the module. A counting py::object as a global would instead be released at
  // static destruction, when the interpreter may already be gone.
  conditioning_warning =
      PyErr_NewExceptionWithDoc("tolvane.ConditioningWarning",
                                "Warned where tolvane warns of the kriging system: singular or "
                                "nearly so, or no more stations than drift terms.",
                                PyExc_UserWarning, nullptr);
  m.add_object("ConditioningWarning", conditioning_warning);
  repeated_point_error = PyErr_NewExceptionWithDoc(
      "tolvane.RepeatedPointError",
      "Two stations at exactly the same place. A ValueError; .stations is the pair (j, i), "
      "j < i, counted from 0.",
      PyExc_ValueError, nullptr);
  m.add_object("RepeatedPointError", repeated_point_error);
  // Exceptions not caught here leave the translator and go on to pybind11's own, which turns
  // std::invalid_argument into ValueError and std::bad_alloc into MemoryError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const api::repeated_point& e) {
      // The instance is built by hand so that the pair can be attached before it is raised.
      // Stations 1 and 4 at one place, counted from 0, give .stations == (1, 4).
      py::object err = py::reinterpret_borrow<py::object>(repeated_point_error)(e.what());
      err.attr("stations") = py::make_tuple(e.j, e.i);
      PyErr_SetObject(repeated_point_error.ptr(), err.ptr());
    } catch (const api::open_error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  // The order of steps here is that of the other computing entries: views and output arrays are
  // made with the GIL, the entry runs without it on spans alone, and the warning follows once it
  // is held again. If the entry throws, leaving the block takes the GIL back before the exception
  // is translated.
  m.def(
      "krige",
      [](const darray& sx, const darray& sy, const darray& z, const darray& tx, const darray& ty) {
        const api::cspan x = vec(sx, "sx"), y = vec(sy, "sy"), r = vec(z, "z"), t = vec(tx, "tx"),
                         u = vec(ty, "ty");
        py::array_t<double> est = out_vec(t.size());
        const std::span<double> e = span_of(est);
        // Declared outside the block because warn() reads it after the GIL is back.
        api::system_note note;
        {
          py::gil_scoped_release nogil;
          note = api::krige(x, y, r, t, u, e);
        }
        warn(note);
        return est;
      },
      py::arg("sx"), py::arg("sy"), py::arg("z"), py::arg("tx"), py::arg("ty"),
      R"(Kriged values at the targets (tx, ty) from the stations (sx, sy) with
responses z: an array of shape (m,), each value bit for bit what tolvane
writes for that point.)");

  py::class_<factors>(m, "Factors",
                      R"(The kriging weights of a set of targets from a set of stations, made
once and applied to any number of response columns.

    f = tolvane.Factors(sx, sy, tx, ty)
    f.weights          # (m, n), read-only: row t the stations' weights of target t
    f.save(path)       # a factor file, as tolvane-factors writes it
    tolvane.Factors.load(path)
    f.apply(z)         # z of shape (n,) or (n, k): (m,) or (m, k)

Each column of apply() is bit for bit krige() of that column.)")
      .def(py::init(&make_factors), py::arg("sx"), py::arg("sy"), py::arg("tx"), py::arg("ty"))
      .def_property_readonly(
          "weights",
          [](py::object self) {
            // self is taken as a Python object so that it can serve as the array's base. The array
            // then shares the buffer of f.w without a copy and keeps the Factors object alive,
            // even after the caller drops it. This relies on f.w never being resized once the
            // object exists.
            const factors& f = self.cast<const factors&>();
            py::array_t<double> w(
                {static_cast<py::ssize_t>(f.tx.size()), static_cast<py::ssize_t>(f.sx.size())},
                f.w.data(), self);
            // A view with a base that is not an array starts out writable; without this, Python
            // code could change the weights that apply() reads.
            w.attr("flags").attr("writeable") = false;
            return w;
          },
          "The weights, shape (m, n): exactly the doubles from which tolvane sums each estimate.")
      .def("apply", &apply, py::arg("z"),
           R"(The estimates for responses z of shape (n,) or (n, k): shape (m,) or
(m, k), each column bit for bit krige() of that column.)")
      .def(
          "save",
          [](const factors& f, const std::filesystem::path& path) {
            // The path is already a C++ value and the call's arguments keep f alive, so the whole
            // body can run without the GIL.
            py::gil_scoped_release nogil;
            api::save_factors(path.string(), f);
          },
          py::arg("path"),
          R"(Writes the factors as a factor file, the file that tolvane-factors makes
and tolvane-apply reads (stations and targets without labels).)")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            factors f;
            {
              py::gil_scoped_release nogil;
              f = api::load_factors(path.string());
            }
            return f;
          },
          py::arg("path"),
          R"(The factors of a factor file, made by tolvane-factors or by save(): one
target per record of its target file, in file order; a record that copies
station k has the unit row of station k as its weights, and apply() gives
station k's responses for it as they are.)");

  m.def(
      "crossval",
      [](const darray& sx, const darray& sy, const darray& z) {
        const api::cspan x = vec(sx, "sx"), y = vec(sy, "sy"), r = vec(z, "z");
        py::array_t<double> est = out_vec(r.size()), err = out_vec(r.size()),
                            var = out_vec(r.size());
        // The three spans have the same type, so the compiler would not notice an exchange: e is
        // the estimate, d the error, v the variance, in the order api::crossval takes them.
        const std::span<double> e = span_of(est), d = span_of(err), v = span_of(var);
        api::system_note note;
        {
          py::gil_scoped_release nogil;
          note = api::crossval(x, y, r, e, d, v);
        }
        warn(note);
        return py::make_tuple(est, err, var);
      },
      py::arg("sx"), py::arg("sy"), py::arg("z"),
      R"(Leave-one-out cross-validation of every station, as tolvane-report's
crossval.csv: a tuple (estimate, error, variance) of arrays of shape (n,).
estimate is kriged from the other stations, error = z - estimate, and
variance is the kriging variance with the slope calibrated so that the
mean squared standardized error is 1 (the square of crossval.csv's
std_error). NaN where crossval.csv leaves the field empty.)");

  // No responses are needed, since the slope is fixed at 1. These variances are therefore not on
  // the scale of crossval()'s, whose slope is calibrated from the data.
  m.def(
      "variance",
      [](const darray& sx, const darray& sy, const darray& tx, const darray& ty) {
        const api::cspan x = vec(sx, "sx"), y = vec(sy, "sy"), t = vec(tx, "tx"), u = vec(ty, "ty");
        py::array_t<double> var = out_vec(t.size());
        const std::span<double> v = span_of(var);
        api::system_note note;
        {
          py::gil_scoped_release nogil;
          note = api::variance(x, y, t, u, v);
        }
        warn(note);
        return var;
      },
      py::arg("sx"), py::arg("sy"), py::arg("tx"), py::arg("ty"),
      R"(The kriging variance at the targets for gamma(h) = h, shape (m,):
2 w'g - w'Gw from the stations' weights w (those of krige()), g the
distances from the target to the stations and G those among them. 0 at a
station, up to rounding (it may come out a little below 0).)");

  m.def(
      "rcond",
      [](const darray& sx, const darray& sy) {
        const api::cspan x = vec(sx, "sx"), y = vec(sy, "sy");
        // Held to the end of the function: the result is a plain double, and pybind11 makes the
        // Python float after the GIL is back. A low value is only returned here, never warned of.
        py::gil_scoped_release nogil;
        return api::rcond(x, y);
      },
      py::arg("sx"), py::arg("sy"),
      R"(The reciprocal condition number of the stations' kriging system (rows
and columns scaled by powers of two), which tolvane and tolvane-report warn
by: below 1e-8 the system is singular or nearly so.)");

  m.def(
      "read_stations",
      [](const std::filesystem::path& path) {
        api::records r;
        {
          py::gil_scoped_release nogil;
          r = api::read_stations(path.string());
        }
        // The file's warnings are returned as the last item and do not go through Python's
        // warnings. The arrays and strings are Python objects, so they are built after the block.
        return py::make_tuple(array_of(r.x), array_of(r.y), array_of(r.z), labels(r.label),
                              lines(r.warnings));
      },
      py::arg("path"),
      R"(The stations of a station file, read by tolvane's rules: a tuple
(x, y, z, labels, warnings): arrays of shape (n,), the labels as a list of
str (trailing blanks cut), and the warning lines tolvane would write about
the file.)");

  // With nstn = 2, a third record that names station 3 ends the reading: the two records before it
  // are returned, along with a warning line.
  m.def(
      "read_targets",
      [](const std::filesystem::path& path, std::int32_t nstn) {
        api::records r;
        {
          py::gil_scoped_release nogil;
          r = api::read_targets(path.string(), nstn);
        }
        return py::make_tuple(array_of(r.x), array_of(r.y), array_of(r.istn), labels(r.label),
                              lines(r.warnings));
      },
      py::arg("path"), py::arg("nstn") = 750,
      R"(The target records of a target file, read by tolvane's rules: a tuple
(x, y, istn, labels, warnings). A record naming a station beyond nstn
ends the reading, as in a run with nstn stations.)");

  m.def(
      "run",
      [](const std::filesystem::path& grid, const std::filesystem::path& rsp,
         const std::filesystem::path& kriged) {
        api::run_result r;
        {
          py::gil_scoped_release nogil;
          r = api::run_tool(grid.string(), rsp.string(), kriged.string());
        }
        // The console lines, as bytes where the stream takes them.
        py::object out = py::module_::import("sys").attr("stdout");
        // sys.stdout is None in a process without a console; the console lines are then dropped,
        // and the status and error lines are still returned.
        if (!out.is_none() && !r.out.empty()) {
          if (py::hasattr(out, "buffer")) {
            // Text printed earlier may still wait in the text layer; flushing it first keeps it
            // ahead of the bytes written beneath that layer. Writing bytes leaves the tool's
            // output free of re-encoding and newline translation.
            out.attr("flush")();
            out.attr("buffer").attr("write")(py::bytes(r.out));
            out.attr("buffer").attr("flush")();
          } else {
            // Streams without a byte buffer, such as io.StringIO, take only str, so here invalid
            // UTF-8 is replaced.
            out.attr("write")(text(r.out));
          }
        }
        return py::make_tuple(r.status, lines(r.err));
      },
      py::arg("grid"), py::arg("rsp"), py::arg("kriged"),
      R"(The whole of tolvane in this process, on the three files of its command
line: a tuple (status, lines) of its exit status (0, or 3 when an input
was not read whole, 2 after a runtime I/O error, 1 without memory) and the
lines it wrote on standard error. Its console lines go to sys.stdout.)");

  // The setting outlasts the call and is not tied to any Factors object. It changes the speed
  // only, not the bits of the results.
  m.def(
      "set_threads",
      [](int n) {
        py::gil_scoped_release nogil;
        api::set_threads(n);
      },
      py::arg("n"), "Threads of later calls: n >= 1, or 0 for one per CPU the process may run on.");
  // Bound directly, with the GIL held, as there are no arrays to convert and no computation to
  // wait for.
  m.def("kernel_path", &api::kernel_path,
        "The engine's kernel path in use: reference, portable, avx2 or avx512.");
}
