// The labels module: `label`, which measures text labels with a matplotlib axes' renderer, places
// them next to their points in display pixels and draws them with their leader lines.
#include "../common/binding/module.hpp"
#include "../common/binding/numpy_api.hpp"
#include "clear.hpp"
#include "relax.hpp"

#include <initializer_list>
#include <limits>
#include <vector>

namespace vardle::labels {
namespace {

// start() assigns this text to the module's __doc__ at import. The bound it speaks of grows with
// the label count: clear_leader_lines runs at most 6n + 6 cycles, so 66 for ten labels, before its
// last phase takes over.
constexpr const char* kModuleDoc =
    "Text labels for the points of a matplotlib scatter plot.\n"
    "\n"
    "label() places one text next to each chosen point and joins it to the point with a straight\n"
    "line. A force simulation spreads the labels apart; a deterministic clean-up then repeats its\n"
    "repairs until no two label boxes overlap and no two connecting lines cross (for a bounded\n"
    "number of cycles). The only randomness is a jitter drawn from a fixed seed.";

// The signature line is written by hand. Its defaults must agree with label_defaults, and the
// place of its `*` with num_positional in label_parameters, because nothing here derives one from
// the other.
constexpr const char* kLabelDoc =
    "label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06, "
    "max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6, linecolor='0.45')\n"
    "\n"
    "Label points of a scatter plot with texts joined to them by lines.\n"
    "\n"
    "The labels are kept from overlapping one another, their lines from crossing, and off the\n"
    "plotted points. Draw the scatter on `ax` first: the placement uses the axes limits and pixel\n"
    "size at the time of the call, and the layout is not updated if the axes are later rescaled or\n"
    "resized. Placement is a force simulation followed by a deterministic clean-up, both in display\n"
    "pixels, so the result does not depend on how differently the two data axes are scaled. The\n"
    "text and line artists are added directly to `ax`; by matplotlib's default drawing order each\n"
    "text is drawn above its line, and both above the scatter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ax : matplotlib Axes\n"
    "    The axes to measure on and draw on, with its scatter already drawn.\n"
    "x, y : array-like\n"
    "    Data coordinates of the points to label, one per text.\n"
    "texts : sequence of str\n"
    "    The label texts, in the order of `x` and `y`.\n"
    "x_scatter, y_scatter : array-like or None\n"
    "    Coordinates of the background scatter that labels are kept off. With None only the\n"
    "    labelled points repel the labels; `y_scatter` is read only when `x_scatter` is given.\n"
    "attraction : float\n"
    "    Strength of the spring that pulls a label back to its point when it touches nothing.\n"
    "repulsion : float\n"
    "    Strength of the repulsion between labels and from points; also the standard deviation, in\n"
    "    pixels, of the initial jitter.\n"
    "max_iter : int\n"
    "    Largest number of simulation sweeps; the simulation stops early once no box overlaps\n"
    "    anything.\n"
    "seed : int\n"
    "    Seed of the jitter's random generator: a given input always gives the same layout.\n"
    "padding : float\n"
    "    Clearance in pixels kept between any box and any point; also the shortest line drawn, so\n"
    "    that no label sits on its own point without a visible line.\n"
    "box_padding : float\n"
    "    Padding in pixels added on every side of each text box; it sets the minimum gap between\n"
    "    any two labels.\n"
    "fontsize : float\n"
    "    Font size of the labels, in points.\n"
    "linewidth : float\n"
    "    Width of the lines, in points.\n"
    "linecolor : color\n"
    "    Colour of the lines: any matplotlib colour (a hex string, a colour name, an RGB or RGBA\n"
    "    tuple, or a single grey level between 0 and 1 as a string).\n";

// The module's namespace (it holds `np`, looked up at each call as a module global is), and the
// keyword names of the calls made to NumPy and matplotlib; set once at import.
PyObject* module_namespace = nullptr;
// start() puts owned references here once; the calls below only borrow them, so they add no
// reference counting of their own.
struct Names {
    // The interned string "np", used as a key into module_namespace, not the NumPy module itself.
    PyObject* np;
    PyObject* axis;
    PyObject* fontsize;
    // A call pairs these names with its values by position, so the values in place_and_draw must
    // come in this same order: the font size, then the two alignments.
    PyObject* text_keywords;  // (fontsize, ha, va)
    PyObject* line_keywords;  // (lw, color)
    PyObject* center;
};
Names names{};

// --- calls at Python level ----------------------------------------------------------------------

Ref checked(PyObject* result) {
    // A null result from the Python C API means that an exception is already set, so that
    // exception is passed on instead of a new one being made.
    if (!result) raise_pending();
    return Ref(result);
}
Ref attribute(PyObject* object, const char* name) { return checked(PyObject_GetAttrString(object, name)); }

// callable(*args, **dict(zip(keywords, values))), keywords a tuple of names or null.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* keywords = nullptr,
         std::initializer_list<PyObject*> values = {}) {
    // The vectorcall convention wants one flat array, positional arguments first and keyword
    // values after them, with the names in a separate tuple. The array only borrows its objects,
    // so the caller's Refs must stay alive until the call returns.
    std::vector<PyObject*> all(args);
    all.insert(all.end(), values);
    // The count covers the positional arguments alone; Python takes the number of keyword values
    // from the tuple's length. Drawing a text passes 3 positional arguments and 3 values: the
    // array has 6 entries and the count is 3. A tuple longer than `values` would make the callee
    // read past the array.
    return checked(PyObject_Vectorcall(callable, all.data(), args.size(), keywords));
}
Ref call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args,
                PyObject* keywords = nullptr, std::initializer_list<PyObject*> values = {}) {
    // The attribute lookup returns a bound method, so `args` must not repeat the object.
    Ref method = attribute(object, name);
    return call(method.get(), args, keywords, values);
}
Ref one_keyword(PyObject* name) { return checked(PyTuple_Pack(1, name)); }

Ref py_float(double v) { return checked(PyFloat_FromDouble(v)); }
Ref py_index(Py_ssize_t i) { return checked(PyLong_FromSsize_t(i)); }
Ref item(PyObject* object, Py_ssize_t i) {
    // The lookup goes through the object's own __getitem__ with a Python int, so the object
    // decides what the index means: a list counts positions, while a dict would look up the key i.
    Ref index = py_index(i);
    return checked(PyObject_GetItem(object, index.get()));
}
Ref item(PyObject* object, Py_ssize_t i, Py_ssize_t j) {
    // The key is a tuple of two integers, as in a[i, j], which NumPy resolves in one step without
    // building a row first.
    Ref index(Py_BuildValue("(nn)", i, j));
    if (!index) raise_pending();
    return checked(PyObject_GetItem(object, index.get()));
}
// a[:, j] (a column) or a[:, j:j+1] (a one-column matrix).
Ref column(PyObject* a, Py_ssize_t j, bool as_matrix) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref start = py_index(j), stop = py_index(j + 1);
    // The slice keeps the second dimension, giving shape (rows, 1), while the plain integer drops
    // it, giving (rows,). background_pixels relies on this difference for broadcasting. In the
    // integer case the index object's ownership moves from `start` to `which`.
    Ref which(as_matrix ? PySlice_New(start.get(), stop.get(), nullptr) : start.release());
    Ref index(which ? PyTuple_Pack(2, all.get(), which.get()) : nullptr);
    if (!all || !index) raise_pending();
    return checked(PyObject_GetItem(a, index.get()));
}

// An intermediate result that must be a NumPy array (a subclass too).
Ref require_ndarray(Ref value) {
    PyTypeObject* ndarray = numpy::ndarray_type();
    // The values checked here come from Python-level calls whose result type is not fixed, such as
    // a transform or an indexing expression. A list would be reported as "Cannot convert list to
    // numpy.ndarray".
    if (!PyObject_TypeCheck(value.get(), ndarray)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.get())->tp_name,
                     ndarray->tp_name);
        raise_pending();
    }
    return value;
}

// np.c_[a, b]: a and b stacked as the two columns.
Ref stack_columns(PyObject* np, PyObject* a, PyObject* b) {
    // np.c_ is indexed rather than called, hence the tuple key. Two vectors of length n give an n
    // x 2 array, but a two-dimensional input contributes all its columns, so callers that need
    // exactly two have to check the shape.
    Ref c_ = attribute(np, "c_");
    Ref pair = checked(PyTuple_Pack(2, a, b));
    return require_ndarray(checked(PyObject_GetItem(c_.get(), pair.get())));
}

// transform(points).astype(np.float32): points in display pixels.
Ref to_float32_pixels(PyObject* transform, PyObject* points, PyObject* float32) {
    // The narrowing comes after the transform, so data coordinates are not rounded to single
    // precision before they become pixels. Large values that lie close together, such as dates,
    // would otherwise fall onto one another.
    Ref pixels = call(transform, {points});
    return require_ndarray(call_method(pixels.get(), "astype", {float32}));
}

// --- arguments ----------------------------------------------------------------------------------

// max_iter and seed stay Python integers: an int as it is, another number through int().
Ref python_integer(PyObject* value, const char* parameter) {
    // Keeping the Python object avoids forcing the seed into a fixed-width integer before NumPy
    // sees it. Only an exact int takes this shortcut; a bool or another int subclass goes through
    // the conversion below.
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    // A string is not a number by this test, so "5" is a TypeError although Python's int("5")
    // would accept it.
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", parameter,
                     "int", Py_TYPE(value)->tp_name);
        raise_pending();
    }
    // As with int(), a float is truncated toward zero: 3.9 becomes 3, and a NaN raises.
    return checked(PyNumber_Long(value));
}

// The real-valued options stay in double precision here; place_and_draw narrows them to float
// where the pixel arithmetic needs it.
struct Options {
    double attraction, repulsion;
    Ref max_iter, seed;
    double padding, box_padding, fontsize, linewidth;
};

// --- the placement's arrays ---------------------------------------------------------------------

// A float32 C-contiguous view of a NumPy array with `rows` rows of two columns (the placement
// stages read exactly that many), with the buffer messages of every array parameter.
struct PixelRows {
    // The buffer is kept beside the matrix built from it, so the view lasts as long as the object
    // does. The NumPy array passed in must have the expected element type, since the stages work
    // on it directly.
    Buffer buffer;
    Matrix<float> m;

    PixelRows(PyObject* array, Access access, uint64_t rows, const char* what) {
        acquire_view<float>(buffer, array, access, 2);
        m = as_matrix<float>(buffer);
        // The expected row count comes from len(texts), so this is where x and y of another length
        // are caught: 5 points with 4 texts give shape (5, 2) against (4, 2). Boxes takes its
        // label count from the centres and then reads that many anchors and half sizes without
        // checking.
        if (m.rows != rows || m.cols != 2)
            raise(ValueError, format("%s has shape (%zu, %zu), but label needs (%llu, 2): one row of x and y per text",
                                     what, m.rows, m.cols, static_cast<unsigned long long>(rows)));
    }
};

// When there are too many values, only the expected count is printed, so a caller that has merely
// seen one item too many can pass expected + 1. When there are too few, `found` must be exact.
[[noreturn]] void raise_unpack(Py_ssize_t found, Py_ssize_t expected) {
    if (found > expected)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    raise_pending();
}

// bx0, by0, bw, bh = ax.bbox.bounds, each as float32.
std::array<float, 4> axes_bounds(PyObject* ax) {
    constexpr Py_ssize_t kCount = 4;
    Ref bbox = attribute(ax, "bbox");
    Ref bounds = attribute(bbox.get(), "bounds");
    Ref values[kCount];
    PyObject* b = bounds.get();
    // An exact tuple or list knows its length, so a wrong count is reported before an item is
    // read. Subclasses and other iterables may define their own iteration and take the path below.
    if (PyTuple_CheckExact(b) || PyList_CheckExact(b)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(b);
        if (size != kCount) raise_unpack(size, kCount);
        for (Py_ssize_t i = 0; i < kCount; ++i) values[i] = Ref::borrow(PySequence_Fast_GET_ITEM(b, i));
    } else {
        Ref iterator = checked(PyObject_GetIter(b));
        for (Py_ssize_t i = 0; i < kCount; ++i) {
            values[i] = Ref(PyIter_Next(iterator.get()));
            if (!values[i]) {
                // PyIter_Next returns null both at the end and on an error; only the pending
                // exception tells them apart.
                if (PyErr_Occurred()) raise_pending();
                raise_unpack(i, kCount);
            }
        }
        // One more item is requested to prove that the iterator ends after four. Null without an
        // exception is the expected outcome here.
        Ref extra(PyIter_Next(iterator.get()));
        if (extra) raise_unpack(kCount + 1, kCount);
        if (PyErr_Occurred()) raise_pending();
    }
    std::array<float, 4> out;
    // Conversion waits until all four values are collected, so a wrong count is reported ahead of
    // a value that is not a number.
    for (Py_ssize_t i = 0; i < kCount; ++i) out[static_cast<size_t>(i)] = convert_scalar<float>(values[i].get());
    return out;
}

// The widths of the text boxes, measured with one reused text artist; sizes is n x 2 float32.
void measure_texts(PyObject* ax, PyObject* texts, PyObject* renderer, Py_ssize_t n, double fontsize,
                   PyObject* sizes) {
    Ref zero = py_index(0), empty = checked(PyUnicode_FromString("")), size = py_float(fontsize);
    Ref text = attribute(ax, "text"), keywords = one_keyword(names.fontsize);
    // The artist's position does not matter, because only the size of its extent is read. The font
    // size does: it must be the one used for the final texts, or the boxes would not match what is
    // drawn.
    Ref artist = call(text.get(), {zero.get(), zero.get(), empty.get()}, keywords.get(), {size.get()});
    Ref set_text = attribute(artist.get(), "set_text"), extent_of = attribute(artist.get(), "get_window_extent");
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref label = item(texts, i);
        call(set_text.get(), {label.get()});
        Ref extent = call(extent_of.get(), {renderer});
        Ref wh = attribute(extent.get(), "size");
        Ref row = py_index(i);
        // The assignment goes through NumPy, which converts the extent's (width, height) pair to
        // float32 and stores it in row i: width in column 0, height in column 1.
        if (PyObject_SetItem(sizes, row.get(), wh.get()) != 0) raise_pending();
    }
    // The measuring artist is taken off the axes again, so that it is not drawn or listed among
    // the texts.
    call_method(artist.get(), "remove", {});
}

// The background points that coincide with no anchor, in pixels and sorted by x; None: none.
Ref background_pixels(PyObject* np, PyObject* xy, PyObject* x_scatter, PyObject* y_scatter, PyObject* to_pixels,
                      PyObject* float32) {
    // The empty result still has two columns, so the caller can treat "no scatter" and "every
    // point is labelled" like any other matrix, with zero rows.
    Ref none_left = numpy::new_matrix(0, 2, NPY_FLOAT32, false);
    if (x_scatter == Py_None) return none_left;
    Ref scatter = stack_columns(np, x_scatter, y_scatter);
    // A (s, 1) column compared with a (n,) vector broadcasts to an s x n table of booleans: 3
    // background points and 2 labels give 3 rows of 2. The test is exact equality in data
    // coordinates, so a point that differs from its label in the last digit stays a background
    // point. Memory grows with s·n.
    Ref same_x = checked(PyObject_RichCompare(column(scatter.get(), 0, true).get(), column(xy, 0, false).get(), Py_EQ));
    Ref same_y = checked(PyObject_RichCompare(column(scatter.get(), 1, true).get(), column(xy, 1, false).get(), Py_EQ));
    // Both coordinates have to match for the same label. A point that shares x with one label and
    // y with another is kept.
    Ref labeled = require_ndarray(checked(PyNumber_And(same_x.get(), same_y.get())));
    Ref one = py_index(1), axis = one_keyword(names.axis);
    // Reducing along axis 1 collapses the labels and leaves one flag per background point, true
    // where at least one label sits on it.
    Ref on_anchor = call_method(labeled.get(), "any", {}, axis.get(), {one.get()});
    Ref keep = checked(PyNumber_Invert(on_anchor.get()));
    scatter = require_ndarray(checked(PyObject_GetItem(scatter.get(), keep.get())));
    const Py_ssize_t rows = PyObject_Length(scatter.get());
    if (rows < 0) raise_pending();
    if (rows == 0) return none_left;
    Ref pixels = to_float32_pixels(to_pixels, scatter.get(), float32);
    Ref argsort = attribute(np, "argsort");
    // The order by x is a precondition of the placement: first_point_from bisects on it, and the
    // walks stop at the first x beyond a box's reach. Unsorted points would be skipped without an
    // error. NumPy sorts NaN last, behind the finite values.
    Ref order = call(argsort.get(), {column(pixels.get(), 0, false).get()});
    return require_ndarray(checked(PyObject_GetItem(pixels.get(), order.get())));
}

// Box widths rescaled to [0, 1], narrowest to widest; all 0.5 when they are equal. np.ptp raises
// NumPy's own error for no labels.
void rescale_widths(PyObject* np, PyObject* width_array, std::span<float> width) {
    Ref ptp_function = attribute(np, "ptp");
    Ref ptp_value = call(ptp_function.get(), {width_array});
    // Padded widths of 40, 60 and 100 pixels have a range of 60 and become 0, 1/3 and 1.
    const float ptp = convert_scalar<float>(ptp_value.get());
    // The comparison is false for a NaN range as well as for zero, so neither is ever used as a
    // divisor.
    if (ptp > 0.0f) {
        // The minimum is taken before the loop overwrites the widths. The span cannot be empty
        // here, because np.ptp has already raised for zero labels.
        const float low = *std::min_element(width.begin(), width.end());
        for (float& w : width) w = (w - low) / ptp;
    } else {
        std::fill(width.begin(), width.end(), 0.5f);
    }
}

// --- label --------------------------------------------------------------------------------------

void place_and_draw(PyObject* ax, PyObject* x, PyObject* y, PyObject* texts, PyObject* x_scatter,
                    PyObject* y_scatter, const Options& o, PyObject* linecolor) {
    // The lookup returns a borrowed reference, and null without an exception when the key is
    // absent. That is why the NameError is set by hand only if nothing else is pending.
    PyObject* np = PyDict_GetItemWithError(module_namespace, names.np);
    if (!np) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        raise_pending();
    }
    // An own reference keeps NumPy alive through the call even if Python code run on the way, such
    // as a canvas draw, rebinds the module's `np`.
    Ref np_ref = Ref::borrow(np);
    Ref float32 = attribute(np, "float32");

    // 1-2: the number of labels and the leader end points' buffers.
    const Py_ssize_t length = PyObject_Length(texts);
    if (length < 0) raise_pending();
    // The placement counts labels in 32 bits, so the length is checked before the cast; a larger
    // one would wrap around to a small count.
    if (static_cast<uint64_t>(length) > std::numeric_limits<uint32_t>::max())
        raise(OverflowError, format("value too large to convert to %.200s", "unsigned int"));
    const auto n = static_cast<uint32_t>(length);
    // These arrays serve twice: clear_leader_lines uses them as working space, and afterwards they
    // receive the final line ends. Being NumPy arrays, they can go straight into stack_columns.
    Ref ex_buffer = numpy::new_vector(n, NPY_FLOAT32, false), ey_buffer = numpy::new_vector(n, NPY_FLOAT32, false);
    const std::span<float> ex_px = numpy::vector_view<float>(ex_buffer), ey_px = numpy::vector_view<float>(ey_buffer);

    // 3: a drawn canvas, so that limits, transforms and text extents are final.
    Ref figure = attribute(ax, "figure");
    Ref canvas = attribute(figure.get(), "canvas");
    call_method(canvas.get(), "draw", {});
    Ref renderer = call_method(canvas.get(), "get_renderer", {});
    Ref trans_data = attribute(ax, "transData");
    Ref to_pixels = attribute(trans_data.get(), "transform");
    Ref inverse = call_method(trans_data.get(), "inverted", {});
    Ref to_data = attribute(inverse.get(), "transform");

    // 4-6: anchors in pixels, text sizes, padded half sizes.
    Ref xy = stack_columns(np, x, y);
    Ref xy_px_array = to_float32_pixels(to_pixels.get(), xy.get(), float32.get());
    const PixelRows anchors(xy_px_array.get(), ro, n, "np.c_[x, y]");
    Ref sizes = numpy::new_matrix(n, 2, NPY_FLOAT32, false);
    measure_texts(ax, texts, renderer.get(), n, o.fontsize, sizes.get());
    const Matrix<float> size = numpy::matrix_view<float>(sizes);
    const auto box_padding = static_cast<float>(o.box_padding);
    std::vector<float> half_width(n), half_height(n);
    for (uint32_t i = 0; i < n; ++i) {
        // A text 30 pixels wide and 12 high with a box_padding of 4 gets half sizes 19 and 10. Two
        // such boxes that just touch leave 8 pixels between their texts.
        half_width[i] = 0.5f * size(i, 0) + box_padding;
        half_height[i] = 0.5f * size(i, 1) + box_padding;
    }

    // 7-8: the axes rectangle and the background points.
    const auto [bx0, by0, bw, bh] = axes_bounds(ax);
    // The bounds are left, bottom, width and height, while AxesRect holds two corners, hence the
    // sums.
    const AxesRect axes{bx0, by0, bx0 + bw, by0 + bh};
    Ref scatter_array = background_pixels(np, xy.get(), x_scatter, y_scatter, to_pixels.get(), float32.get());
    Buffer scatter_buffer;
    acquire_view<const float>(scatter_buffer, scatter_array.get(), ro, 2);
    const Matrix<const float> scatter_px = as_matrix<const float>(scatter_buffer);
    // A two-dimensional x_scatter or y_scatter adds columns in np.c_. The point loops read
    // consecutive pairs of floats, so another column count would mix up coordinates.
    if (scatter_px.cols != 2 && scatter_px.rows > 0)
        raise(ValueError, format("np.c_[x_scatter, y_scatter] has %zu columns, but label needs 2", scatter_px.cols));

    // 9: widths rescaled to [0, 1].
    Ref width_array = numpy::new_vector(n, NPY_FLOAT32, false);
    const std::span<float> width = numpy::vector_view<float>(width_array);
    // Every width carries the same 2·box_padding. It cancels when the minimum is subtracted, so
    // the padding does not affect the rescaled values beyond rounding.
    for (uint32_t i = 0; i < n; ++i) width[i] = 2.0f * half_width[i];
    rescale_widths(np, width_array.get(), width);

    // 10-11: every label starts at its anchor plus the seeded jitter, at rest.
    Ref random = attribute(np, "random");
    Ref generator = call_method(random.get(), "default_rng", {o.seed.get()});
    // Repulsion doubles as the standard deviation of the jitter, so NumPy rejects a negative value
    // in the draw below.
    Ref mean = py_float(0.0), deviation = py_float(o.repulsion);
    Ref shape(Py_BuildValue("(In)", n, Py_ssize_t{2}));
    if (!shape) raise_pending();
    Ref noise = call_method(generator.get(), "normal", {mean.get(), deviation.get(), shape.get()});
    Ref noise32 = call_method(noise.get(), "astype", {float32.get()});
    // The addition creates a new array, so moving the centres in place leaves the anchors in
    // xy_px_array untouched.
    Ref centers_array = require_ndarray(checked(PyNumber_Add(xy_px_array.get(), noise32.get())));
    // The view is writable: both stages write their results through it into centers_array, which
    // is converted back to data coordinates further down.
    PixelRows centers(centers_array.get(), rw, n, "the jittered label centres");
    Ref velocity_array = numpy::new_matrix(n, 2, NPY_FLOAT32, true);
    const Matrix<float> velocity = numpy::matrix_view<float>(velocity_array);

    // 12-15: the two placement stages, each followed by a poll; inside them the polls come by
    // elapsed time, since with 1,500 labels either stage runs for minutes.
    const uint32_t max_iter = convert_scalar<uint32_t>(o.max_iter.get());
    const float area = bw * bh;
    // The factor is the axes area to the power 1.5, so doubling both sides multiplies the strength
    // by 8. For axes of 400 x 300 pixels the area is 120,000, its square root about 346.4 and the
    // product about 4.16e7; with the default repulsion of 1e-06 the strength is about 41.6.
    const float strength = static_cast<float>(o.repulsion * static_cast<double>(area * std::sqrt(area)));
    const auto padding = static_cast<float>(o.padding);
    const RelaxParams params{padding, static_cast<float>(o.attraction), strength, area * 0.0004f, max_iter, axes};
    SpacedPolls polls;
    relax_label_positions(centers.m, half_width, half_height, anchors.m, scatter_px, width, velocity, params, polls);
    polls.poll();
    // This stage starts from the centres the simulation has just written and needs the same padded
    // half sizes, so the two calls cannot trade places.
    clear_leader_lines(centers.m, anchors.m, half_width, half_height, scatter_px, axes, padding, ex_px, ey_px, polls);
    polls.poll();

    // 16-17: leaders end at the text box (without its padding) where it is nearest the anchor.
    for (uint32_t i = 0; i < n; ++i) {
        // Subtracting box_padding gives back half the text's own width. With a centre at 100, a
        // padded half width of 19 and a padding of 4, the text spans 85 to 115: an anchor at 80
        // gives an end at 85, and one at 90 lies within the span and gives 90.
        ex_px[i] = detail::leader_end(centers.m(i, 0), half_width[i] - box_padding, anchors.m(i, 0));
        ey_px[i] = detail::leader_end(centers.m(i, 1), half_height[i] - box_padding, anchors.m(i, 1));
    }
    // Centres and line ends are converted before the first artist is added, because plotting can
    // rescale the axes and so change what a pixel means in data coordinates.
    Ref centers_data = require_ndarray(call(to_data.get(), {centers_array.get()}));
    Ref ends = stack_columns(np, ex_buffer.get(), ey_buffer.get());
    Ref ends_data = require_ndarray(call(to_data.get(), {ends.get()}));

    // 18: a text and then its leader, label by label.
    Ref text = attribute(ax, "text"), plot = attribute(ax, "plot");
    Ref fontsize = py_float(o.fontsize), linewidth = py_float(o.linewidth);
    for (uint32_t i = 0; i < n; ++i) {
        Ref cx = item(centers_data.get(), i, 0), cy = item(centers_data.get(), i, 1), label = item(texts, i);
        // The computed coordinates are box centres, so both alignments must be "center"; another
        // alignment would shift the text off the box that was kept clear for it.
        call(text.get(), {cx.get(), cy.get(), label.get()}, names.text_keywords,
             {fontsize.get(), names.center, names.center});
        Ref xs(PyList_New(2)), ys(PyList_New(2));
        if (!xs || !ys) raise_pending();
        // PyList_SET_ITEM takes over the reference, hence release(). The line starts at the
        // caller's own data coordinates from `xy`, not at the float32 pixels converted back, so it
        // begins exactly on the point.
        PyList_SET_ITEM(xs.get(), 0, item(xy.get(), i, 0).release());
        PyList_SET_ITEM(xs.get(), 1, item(ends_data.get(), i, 0).release());
        PyList_SET_ITEM(ys.get(), 0, item(xy.get(), i, 1).release());
        PyList_SET_ITEM(ys.get(), 1, item(ends_data.get(), i, 1).release());
        call(plot.get(), {xs.get(), ys.get()}, names.line_keywords, {linewidth.get(), linecolor});
    }
}

void label(PyObject* ax, PyObject* x, PyObject* y, PyObject* texts, PyObject* x_scatter, PyObject* y_scatter,
                PyObject* attraction, PyObject* repulsion, PyObject* max_iter, PyObject* seed, PyObject* padding,
                PyObject* box_padding, PyObject* fontsize, PyObject* linewidth, PyObject* linecolor) {
    // Conversions in parameter order, before any work.
    Options o;
    o.attraction = convert_scalar<double>(attraction);
    o.repulsion = convert_scalar<double>(repulsion);
    o.max_iter = python_integer(max_iter, "max_iter");
    o.seed = python_integer(seed, "seed");
    o.padding = convert_scalar<double>(padding);
    o.box_padding = convert_scalar<double>(box_padding);
    o.fontsize = convert_scalar<double>(fontsize);
    o.linewidth = convert_scalar<double>(linewidth);
    place_and_draw(ax, x, y, texts, x_scatter, y_scatter, o, linecolor);
}

// Eleven values for the parameters after the four required ones, in order from x_scatter to
// linecolor. A parameter added or moved in label() needs the same change here, in
// label_annotations and in the list of object names.
constexpr DefaultValue label_defaults[] = {
    DefaultValue::none(), DefaultValue::none(), DefaultValue::of(0.05), DefaultValue::of(1e-06),
    DefaultValue::of(4000LL), DefaultValue::of(0LL), DefaultValue::of(4.0), DefaultValue::of(4.0),
    DefaultValue::of(10.0), DefaultValue::of(0.6), DefaultValue::of("0.45"),
};
// One entry for each of the fifteen parameters, null where there is no annotation, and a last one,
// "None", for the return value.
constexpr const char* label_annotations[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "float", "float",
                                             "int",   "int",   "float", "float", "float", "float", nullptr, "None"};
// With six positional parameters, x_scatter and y_scatter may be given by position, while
// attraction and everything after it must be named.
constexpr ParameterDefaults label_parameters{.num_positional = 6, .num_required = 4, .values = label_defaults,
                                             .annotations = label_annotations};

const FunctionInfo functions[] = {
    with_defaults(define_function<"label", roles<>, object<"ax">, object<"x">, object<"y">, object<"texts">,
                                  object<"x_scatter">, object<"y_scatter">, object<"attraction">, object<"repulsion">,
                                  object<"max_iter">, object<"seed">, object<"padding">, object<"box_padding">,
                                  object<"fontsize">, object<"linewidth">, object<"linecolor">>(
                      VARDLE_PLAIN_KERNEL(label)),
                  label_parameters, kLabelDoc),
};
const FunctionTable tables[] = {functions};

PyObject* intern(const char* s) {
    PyObject* v = PyUnicode_InternFromString(s);
    if (!v) raise_pending();
    return v;
}

// NumPy's interface, then `import numpy as np`, the module's text and the keyword names.
void start(PyObject* module) {
    // The array interface has to be loaded before any other NumPy C function is used, so this
    // comes first.
    numpy::load_array_api();
    Ref numpy_module = checked(PyImport_ImportModule("numpy"));
    // place_and_draw looks NumPy up under this name at each call, so rebinding the attribute from
    // Python affects later calls.
    if (PyObject_SetAttrString(module, "np", numpy_module.get()) != 0) raise_pending();
    Ref doc = checked(PyUnicode_FromString(kModuleDoc));
    if (PyObject_SetAttrString(module, "__doc__", doc.get()) != 0) raise_pending();
    // PyModule_GetDict returns a borrowed reference, which stays valid as long as the module
    // object does.
    module_namespace = PyModule_GetDict(module);
    names.np = intern("np");
    names.axis = intern("axis");
    names.fontsize = intern("fontsize");
    names.center = intern("center");
    names.text_keywords = checked(Py_BuildValue("(sss)", "fontsize", "ha", "va")).release();
    names.line_keywords = checked(Py_BuildValue("(ss)", "lw", "color")).release();
}

}  // namespace
}  // namespace vardle::labels

// The start function has to run before label() can work: until then module_namespace and the
// keyword names are null.
VARDLE_MODULE(labels, vardle::ModuleDefinition{.functions = vardle::labels::tables, .on_start = vardle::labels::start});
