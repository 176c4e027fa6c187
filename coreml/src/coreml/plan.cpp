// Checking a program and turning its operations into steps: parameter tables,
// shape rules of every operation, and the declared-type comparison.
#include "coreml/plan.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

namespace coreml {
namespace {

// One parameter an operation accepts. The specs below fill the fields in order: {"x", true} is
// required, {"alpha", true, true} is required and constant, and {"values", true, false, true} is
// required and variadic.
struct ParamSpec {
  std::string_view name;
  bool required = false;
  bool is_const = false;  // must come from a constant
  bool variadic = false;  // one binding per value
};

// An operation type, the step kind it plans into, and its accepted parameters in the order that
// the "accepted:" error lists them.
struct OpSpec {
  std::string_view type;
  StepKind kind;
  std::vector<ParamSpec> params;
};

// Every operation type this runtime runs, with its parameters. Parameters the
// format allows to be computed but that fix shapes (reshape's shape, slice
// bounds, weights) are required to be constants here.
const std::vector<OpSpec>& op_specs() {
  // Built once, on first use. The order of this list sets the order of names in the
  // unknown-operation message, after const, which is planned apart from this table.
  static const std::vector<OpSpec> specs = {
      {"identity", StepKind::Identity, {{"x", true}}},
      {"add", StepKind::Add, {{"x", true}, {"y", true}}},
      {"sub", StepKind::Sub, {{"x", true}, {"y", true}}},
      {"mul", StepKind::Mul, {{"x", true}, {"y", true}}},
      {"silu", StepKind::Silu, {{"x", true}}},
      {"elu", StepKind::Elu, {{"x", true}, {"alpha", true, true}}},
      {"gelu", StepKind::Gelu, {{"x", true}, {"mode", false, true}}},
      {"layer_norm",
       StepKind::LayerNorm,
       {{"x", true}, {"axes", false, true}, {"gamma", false, true}, {"beta", false, true}, {"epsilon", false, true}}},
      {"linear", StepKind::Linear, {{"x", true}, {"weight", true, true}, {"bias", false, true}}},
      {"matmul",
       StepKind::Matmul,
       {{"x", true}, {"y", true}, {"transpose_x", false, true}, {"transpose_y", false, true}}},
      {"softmax", StepKind::Softmax, {{"x", true}, {"axis", false, true}}},
      {"reshape", StepKind::Reshape, {{"x", true}, {"shape", true, true}}},
      {"transpose", StepKind::Transpose, {{"x", true}, {"perm", true, true}}},
      {"slice_by_index",
       StepKind::Slice,
       {{"x", true},
        {"begin", true, true},
        {"end", true, true},
        {"stride", false, true},
        {"begin_mask", false, true},
        {"end_mask", false, true},
        {"squeeze_mask", false, true}}},
      {"concat", StepKind::Concat, {{"values", true, false, true}, {"axis", true, true}, {"interleave", false, true}}},
      {"conv",
       StepKind::Conv,
       {{"x", true},
        {"weight", true, true},
        {"bias", false, true},
        {"strides", false, true},
        {"pad_type", false, true},
        {"pad", false, true},
        {"dilations", false, true},
        {"groups", false, true}}},
      {"conv_transpose",
       StepKind::ConvTranspose,
       {{"x", true},
        {"weight", true, true},
        {"bias", false, true},
        {"pad", false, true},
        {"output_shape", false, true},
        {"pad_type", false, true},
        {"strides", false, true},
        {"dilations", false, true},
        {"groups", false, true}}},
  };
  return specs;
}

using Dims = std::vector<size_t>;

// Starts with const because plan_op handles constants before consulting op_specs; the result reads
// "const, identity, add, ..." in table order.
std::string known_types() {
  std::string s = "const";
  for (const auto& spec : op_specs()) s += fmt::format(", {}", spec.type);
  return s;
}

}  // namespace

// Builds an Executable step by step; `fail_op` names the operation in every message.
class Planner {
 public:
  // Inputs become slots first, then each operation in program order, then the outputs are looked
  // up. A name is found only once its slot exists, so every use must come after its definition.
  // Any failure returns at once and drops the partly built executable.
  Result<std::shared_ptr<const Executable>> run(const Program& program) {
    exe_ = std::make_shared<Executable>();
    for (const auto& in : program.inputs) {
      // Inputs of other element types are reported as Unsupported rather than InvalidModel.
      if (!is_float(in.type))
        return fail(Error::Unsupported, fmt::format("input {} has element type {}; only fp16 and fp32 inputs are supported",
                                                    in.name, to_string(in.type)));
      auto slot = add_slot(in, Slot::Source::Input);
      if (!slot) return std::unexpected(slot.error());
      exe_->input_slots_.push_back(*slot);
    }
    for (const auto& op : program.operations) {
      // op_ must point at the current operation for fail_op and the parameter lookups. It is
      // cleared after the loop because output errors are not tied to an operation and use fail
      // directly.
      op_ = &op;
      auto r = plan_op(op);
      if (!r) return std::unexpected(r.error());
    }
    op_ = nullptr;
    for (const auto& name : program.outputs) {
      auto it = by_name_.find(name);
      if (it == by_name_.end())
        return fail(Error::InvalidModel, fmt::format("program output {} is not a value of the program", name));
      if (!is_float(exe_->slots_[it->second].decl.type))
        return fail(Error::Unsupported, fmt::format("program output {} has element type {}; only fp16 and fp32 outputs are supported",
                                                    name, to_string(exe_->slots_[it->second].decl.type)));
      exe_->output_slots_.push_back(it->second);
    }
    // Only the largest need of any single step is kept, not a sum over the steps.
    exe_->scratch_floats_ = scratch_;
    return std::shared_ptr<const Executable>(std::move(exe_));
  }

 private:
  // Messages read "operation v_2 (add): ...", naming the operation by its output value and type.
  // fail_op reports a malformed model, while unsupported_op reports a valid one this runtime does
  // not run.
  std::unexpected<Error> fail_op(std::string what) const {
    return fail(Error::InvalidModel, fmt::format("operation {} ({}): {}", op_->output.name, op_->type, what));
  }
  std::unexpected<Error> unsupported_op(std::string what) const {
    return fail(Error::Unsupported, fmt::format("operation {} ({}): {}", op_->output.name, op_->type, what));
  }

  Result<size_t> add_slot(const TensorDecl& decl, Slot::Source source) {
    // Names are unique across inputs, constants and computed values, so an operation that reuses
    // an earlier output name fails here.
    if (by_name_.contains(decl.name))
      return fail(Error::InvalidModel, fmt::format("value {} is defined twice", decl.name));
    auto shape = tensor::Shape::from(decl.shape);
    // A shape that tensor::Shape cannot represent is reported as Unsupported, not as a malformed
    // model.
    if (!shape)
      return fail(Error::Unsupported, fmt::format("value {} of shape {}: {}", decl.name, shape_string(decl.shape),
                                                  shape.error().to_string()));
    Slot s;
    s.decl = decl;
    s.source = source;
    s.shape = *shape;
    exe_->slots_.push_back(std::move(s));
    // A slot's index is its position in slots_, and by_name_ maps the value's name to that index.
    by_name_[decl.name] = exe_->slots_.size() - 1;
    return exe_->slots_.size() - 1;
  }

  // The slot bound to a single-binding parameter.
  Result<size_t> value(std::string_view param) const {
    // Fails when the parameter is unbound or bound to more than one value, and when the bound name
    // has no slot yet.
    const auto* names = op_->bound(param);
    if (!names || names->size() != 1)
      return fail_op(fmt::format("parameter {} needs exactly one value", param));
    auto it = by_name_.find((*names)[0]);
    if (it == by_name_.end()) return fail_op(fmt::format("{} uses {}, which is not defined before it", param, (*names)[0]));
    return it->second;
  }
  const Slot& slot(size_t i) const { return exe_->slots_[i]; }

  // A constant parameter's data, or null when the parameter is not bound.
  Result<const ConstData*> constant(std::string_view param, ElemType want_a, ElemType want_b = ElemType::String) const {
    // An unbound parameter yields null so that optional parameters can take defaults. A bound one
    // must name a constant slot of type want_a or want_b; the message mentions only want_a.
    if (!op_->bound(param)) return nullptr;
    TENSOR_TRY(size_t s, value(param));
    auto it = consts_.find(s);
    if (it == consts_.end()) return fail_op(fmt::format("{} must be a constant", param));
    const ElemType t = slot(s).decl.type;
    if (t != want_a && t != want_b)
      return fail_op(fmt::format("{} has element type {}, expected {}", param, to_string(t), to_string(want_a)));
    return it->second;
  }

  // The typed helpers narrow constant() to one element type and give nullopt when the parameter is
  // unbound. The single-value forms also fail unless the constant holds exactly one element.
  Result<std::optional<std::vector<int32_t>>> const_ints(std::string_view param) const {
    TENSOR_TRY(const ConstData* c, constant(param, ElemType::I32));
    if (!c) return std::nullopt;
    return c->ints;
  }
  Result<std::optional<int32_t>> const_int(std::string_view param) const {
    TENSOR_TRY(auto v, const_ints(param));
    if (!v) return std::nullopt;
    // For example, axis bound to [1, 2] fails with "axis must hold one value, it holds 2".
    if (v->size() != 1) return fail_op(fmt::format("{} must hold one value, it holds {}", param, v->size()));
    return (*v)[0];
  }
  Result<std::optional<std::vector<uint8_t>>> const_bools(std::string_view param) const {
    TENSOR_TRY(const ConstData* c, constant(param, ElemType::Bool));
    if (!c) return std::nullopt;
    return c->bools;
  }
  Result<std::optional<bool>> const_bool(std::string_view param) const {
    TENSOR_TRY(auto v, const_bools(param));
    if (!v) return std::nullopt;
    if (v->size() != 1) return fail_op(fmt::format("{} must hold one value, it holds {}", param, v->size()));
    return (*v)[0] != 0;
  }
  Result<std::optional<std::string>> const_string(std::string_view param) const {
    TENSOR_TRY(const ConstData* c, constant(param, ElemType::String));
    if (!c) return std::nullopt;
    if (c->strings.size() != 1) return fail_op(fmt::format("{} must hold one string", param));
    return c->strings[0];
  }
  Result<std::optional<tensor::Tensor>> const_floats(std::string_view param) const {
    TENSOR_TRY(const ConstData* c, constant(param, ElemType::F32, ElemType::F16));
    if (!c) return std::nullopt;
    return c->floats;
  }
  Result<std::optional<float>> const_float(std::string_view param) const {
    TENSOR_TRY(auto t, const_floats(param));
    if (!t) return std::nullopt;
    if (t->elem_count() != 1) return fail_op(fmt::format("{} must hold one value, it holds {}", param, t->elem_count()));
    // The single element, read as a float whether the constant is fp16 or fp32.
    return t->to_vec()[0];
  }

  // A float runtime operand.
  Result<size_t> float_value(std::string_view param) const {
    // Runtime operands must be fp16 or fp32; a float constant passes as well.
    TENSOR_TRY(size_t s, value(param));
    if (!is_float(slot(s).decl.type))
      return fail_op(fmt::format("{} has element type {}, expected fp16 or fp32", param, to_string(slot(s).decl.type)));
    return s;
  }

  // Accepts axis in [-rank, rank) and counts negative values from the end: for rank 3, axis -1 is
  // 2, while 3 and -4 fail.
  Result<size_t> axis_of(int64_t axis, size_t rank, std::string_view what) const {
    const int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r) return fail_op(fmt::format("{} {} is out of range for rank {}", what, axis, rank));
    return static_cast<size_t>(axis < 0 ? axis + r : axis);
  }

  Result<void> check_params(const OpSpec& spec) const {
    // Each bound parameter must be accepted by the spec and have at least one value. It must have
    // exactly one value unless variadic, name only values already defined and, if constant-only,
    // name only constants. Unknown parameters are reported before missing required ones, so
    // binding z on add gives "unknown parameter z (accepted: x, y)".
    for (const auto& [name, values] : op_->inputs) {
      auto it = std::find_if(spec.params.begin(), spec.params.end(), [&](const ParamSpec& p) { return p.name == name; });
      if (it == spec.params.end()) {
        std::string accepted;
        for (const auto& p : spec.params) accepted += (accepted.empty() ? "" : ", ") + std::string(p.name);
        return fail_op(fmt::format("unknown parameter {} (accepted: {})", name, accepted));
      }
      if (values.empty()) return fail_op(fmt::format("parameter {} has no value", name));
      if (!it->variadic && values.size() != 1) return fail_op(fmt::format("parameter {} takes one value, not {}", name, values.size()));
      for (const auto& v : values) {
        auto s = by_name_.find(v);
        if (s == by_name_.end()) return fail_op(fmt::format("{} uses {}, which is not defined before it", name, v));
        if (it->is_const && !consts_.contains(s->second)) return fail_op(fmt::format("{} must be a constant", name));
      }
    }
    // Required parameters are checked after the bound ones, so the plan functions may rely on
    // every required parameter being bound to defined values.
    for (const auto& p : spec.params)
      if (p.required && !op_->bound(p.name)) return fail_op(fmt::format("required parameter {} is missing", p.name));
    return {};
  }

  // The output declared by the operation must be what it computes.
  Result<void> check_output(ElemType type, const Dims& shape) const {
    // Both the element type and every axis of the declared output must equal what the planner
    // computed, as in "declares shape [2, 5], computes [2, 4]".
    const TensorDecl& d = op_->output;
    if (d.type != type)
      return fail_op(fmt::format("declares element type {}, computes {}", to_string(d.type), to_string(type)));
    if (d.shape != shape)
      return fail_op(fmt::format("declares shape {}, computes {}", shape_string(d.shape), shape_string(shape)));
    return {};
  }

  Result<void> plan_op(const Operation& op) {
    // Constants bypass op_specs: they take no parameters and must carry a value. They are recorded
    // in consts_ so that later constant-only parameters can find them; the stored pointer refers
    // into the program's operation.
    if (op.type == "const") {
      if (!op.inputs.empty()) return fail_op("a constant takes no parameters");
      if (!op.value) return fail_op("a constant needs a value");
      TENSOR_TRY(size_t s, add_slot(op.output, Slot::Source::Const));
      exe_->slots_[s].constant = op.value->floats;
      consts_[s] = &*op.value;
      return {};
    }
    auto spec = std::find_if(op_specs().begin(), op_specs().end(), [&](const OpSpec& o) { return o.type == op.type; });
    if (spec == op_specs().end())
      return unsupported_op(fmt::format("unknown operation type (known: {})", known_types()));
    // Parameters are checked before planning, so plan_linear and the others dereference required
    // constants such as weight without testing for null.
    TENSOR_CHECK(check_params(*spec));
    Step step;
    step.kind = spec->kind;
    step.name = op.output.name;
    // Stays Computed unless plan_kind switches it to Borrowed.
    Slot::Source source = Slot::Source::Computed;
    TENSOR_CHECK(plan_kind(step, source));
    // The output slot is added only after the inputs are resolved, so an operation cannot read its
    // own result.
    TENSOR_TRY(size_t out, add_slot(op.output, source));
    step.out = out;
    exe_->steps_.push_back(std::move(step));
    return {};
  }

  Result<void> plan_kind(Step& st, Slot::Source& source) {
    switch (st.kind) {
      case StepKind::Identity: {
        TENSOR_TRY(size_t x, value("x"));
        st.in = {x};
        // identity's output is Borrowed, and its declared type and shape must equal the input's.
        source = Slot::Source::Borrowed;
        return check_output(slot(x).decl.type, slot(x).decl.shape);
      }
      case StepKind::Add:
      case StepKind::Sub:
      case StepKind::Mul: return plan_elementwise(st);
      case StepKind::Silu:
      case StepKind::Elu:
      case StepKind::Gelu: return plan_activation(st);
      case StepKind::LayerNorm: return plan_layer_norm(st);
      case StepKind::Linear: return plan_linear(st);
      case StepKind::Matmul: return plan_matmul(st);
      case StepKind::Softmax: return plan_softmax(st);
      case StepKind::Reshape: source = Slot::Source::Borrowed; return plan_reshape(st);
      case StepKind::Transpose: return plan_transpose(st);
      case StepKind::Slice: return plan_slice(st);
      case StepKind::Concat: return plan_concat(st);
      case StepKind::Conv: source = Slot::Source::Borrowed; return plan_conv(st);
      case StepKind::ConvTranspose: {
        // The kernel's full-length result is kept; a cropped one is copied out of it.
        auto r = plan_conv_transpose(st);
        // pad_before and pad_after are set by plan_conv_transpose, so the source is chosen only
        // after it runs.
        source = st.pad_before || st.pad_after ? Slot::Source::Computed : Slot::Source::Borrowed;
        return r;
      }
    }
    // Reached only for a kind that the switch does not list.
    return fail_op("unhandled operation");
  }

  Result<void> plan_elementwise(Step& st) {
    // Both operands must be floats of the same element type, and the result shape broadcasts from
    // the right. For x [2, 4] and y [4] the output is [2, 4]; for [2, 1] and [1, 3] it is [2, 3];
    // [2, 4] with [3] fails.
    TENSOR_TRY(size_t x, float_value("x"));
    TENSOR_TRY(size_t y, float_value("y"));
    const auto& xd = slot(x).decl;
    const auto& yd = slot(y).decl;
    if (xd.type != yd.type)
      return fail_op(fmt::format("x is {} but y is {}", to_string(xd.type), to_string(yd.type)));
    const size_t r = std::max(xd.shape.size(), yd.shape.size());
    Dims out(r);
    for (size_t i = 0; i < r; ++i) {
      // An operand with fewer axes counts as size 1 on its missing leading axes.
      const size_t a = i + xd.shape.size() >= r ? xd.shape[i + xd.shape.size() - r] : 1;
      const size_t b = i + yd.shape.size() >= r ? yd.shape[i + yd.shape.size() - r] : 1;
      if (a != b && a != 1 && b != 1)
        return fail_op(fmt::format("shapes {} and {} do not broadcast", shape_string(xd.shape), shape_string(yd.shape)));
      out[i] = a == 1 ? b : a;
    }
    // The axis limit is checked only after broadcasting, because the output rank is the larger of
    // the two ranks.
    if (r > kMaxAxes) return unsupported_op(fmt::format("more than {} axes", kMaxAxes));
    st.x_strides = broadcast_strides(xd.shape, out);
    st.y_strides = broadcast_strides(yd.shape, out);
    st.in = {x, y};
    return check_output(xd.type, out);
  }

  // Strides of `shape` (dense) seen from `out` (aligned right), 0 where it repeats.
  static std::array<int64_t, kMaxAxes> broadcast_strides(const Dims& shape, const Dims& out) {
    // Walks from the last axis, giving each axis its dense row-major stride, or 0 where its size
    // is 1, at its right-aligned position in out. Leading positions with no axis in shape stay 0.
    // Shape [4] seen from [2, 4] gives {0, 1}; [2, 1] seen from [2, 3] gives {1, 0}.
    std::array<int64_t, kMaxAxes> st{};
    int64_t stride = 1;
    for (size_t i = shape.size(); i-- > 0;) {
      const size_t o = i + out.size() - shape.size();
      st[o] = shape[i] == 1 ? 0 : stride;
      stride *= static_cast<int64_t>(shape[i]);
    }
    return st;
  }

  Result<void> plan_activation(Step& st) {
    TENSOR_TRY(size_t x, float_value("x"));
    st.in = {x};
    if (st.kind == StepKind::Elu) {
      // alpha is required for elu, so a value is present after check_params; const_float still
      // demands exactly one element.
      TENSOR_TRY(auto alpha, const_float("alpha"));
      st.alpha = *alpha;
    }
    if (st.kind == StepKind::Gelu) {
      TENSOR_TRY(auto mode, const_string("mode"));
      // An absent mode means EXACT; any string other than the three names fails.
      const std::string m = mode.value_or("EXACT");
      if (m == "EXACT") st.gelu = GeluMode::Exact;
      else if (m == "TANH_APPROXIMATION") st.gelu = GeluMode::Tanh;
      else if (m == "SIGMOID_APPROXIMATION") st.gelu = GeluMode::Sigmoid;
      else return fail_op(fmt::format("unknown mode \"{}\" (EXACT, TANH_APPROXIMATION, SIGMOID_APPROXIMATION)", m));
    }
    return check_output(slot(x).decl.type, slot(x).decl.shape);
  }

  Result<void> plan_layer_norm(Step& st) {
    TENSOR_TRY(size_t x, float_value("x"));
    // Without axes every axis is normalised. Listed axes may be negative, must not repeat and,
    // once sorted, must be the trailing ones. For x [2, 3, 4] and axes [-1], n is 4 and rows is 6,
    // while axes [0] fails as unsupported.
    const Dims& xs = slot(x).decl.shape;
    if (xs.empty()) return fail_op("x must have at least one axis");
    TENSOR_TRY(auto axes_v, const_ints("axes"));
    std::vector<size_t> axes;
    if (axes_v) {
      for (const int32_t a : *axes_v) {
        TENSOR_TRY(size_t ax, axis_of(a, xs.size(), "axis"));
        if (std::find(axes.begin(), axes.end(), ax) != axes.end()) return fail_op(fmt::format("axis {} is listed twice", a));
        axes.push_back(ax);
      }
      std::sort(axes.begin(), axes.end());
    } else {
      axes.resize(xs.size());
      std::iota(axes.begin(), axes.end(), 0);
    }
    // Reached when axes is bound to a constant with no entries.
    if (axes.empty()) return fail_op("axes is empty");
    for (size_t i = 0; i < axes.size(); ++i)
      if (axes[i] != xs.size() - axes.size() + i) return unsupported_op("only the trailing axes can be normalised");
    Dims norm_shape(xs.end() - static_cast<std::ptrdiff_t>(axes.size()), xs.end());
    size_t n = 1;
    for (const size_t d : norm_shape) n *= d;
    size_t total = 1;
    for (const size_t d : xs) total *= d;
    st.len = n;
    // A zero-sized normalised axis makes n 0; rows is then set to 0 instead of dividing by zero.
    st.rows = n == 0 ? 0 : total / n;
    // gamma and beta, when given, must have exactly the normalised shape and are flattened to n
    // values. When absent, gamma becomes all ones and beta all zeros.
    for (const char* p : {"gamma", "beta"}) {
      TENSOR_TRY(auto t, const_floats(p));
      tensor::Tensor v;
      if (t) {
        const auto dims = t->shape().dims();
        if (!std::equal(dims.begin(), dims.end(), norm_shape.begin(), norm_shape.end()))
          return fail_op(fmt::format("{} has shape {}, expected {}", p, t->shape().to_string(), shape_string(norm_shape)));
        v = *t;
      } else {
        auto made = tensor::Tensor::full(tensor::Shape{n}, std::string_view(p) == "gamma" ? 1.0f : 0.0f);
        if (!made) return fail_op(made.error().to_string());
        v = *made;
      }
      auto flat = v.reshape(tensor::Shape{n});
      if (!flat) return fail_op(flat.error().to_string());
      (std::string_view(p) == "gamma" ? st.weight : st.bias) = *flat;
    }
    TENSOR_TRY(auto eps, const_float("epsilon"));
    // epsilon defaults to 1e-5 when unbound.
    st.epsilon = eps.value_or(1e-5f);
    st.in = {x};
    // The step needs n floats of scratch.
    scratch_ = std::max(scratch_, n);
    return check_output(slot(x).decl.type, xs);
  }

  Result<void> plan_linear(Step& st) {
    // x has 1 to 3 axes and weight is [out, in], with in equal to x's last axis, which becomes
    // out: x [2, 4] with weight [3, 4] gives [2, 3]. An optional bias must be [out].
    TENSOR_TRY(size_t x, float_value("x"));
    const Dims& xs = slot(x).decl.shape;
    if (xs.empty() || xs.size() > 3) return fail_op(fmt::format("x must have 1 to 3 axes, it has shape {}", shape_string(xs)));
    TENSOR_TRY(auto w, const_floats("weight"));
    if (w->rank() != 2 || w->dim(1) != xs.back())
      return fail_op(fmt::format("weight of shape {} does not fit x of shape {}", w->shape().to_string(), shape_string(xs)));
    st.weight = *w;
    TENSOR_TRY(auto b, const_floats("bias"));
    if (b) {
      if (!(b->shape() == tensor::Shape{w->dim(0)}))
        return fail_op(fmt::format("bias has shape {}, expected [{}]", b->shape().to_string(), w->dim(0)));
      st.bias = *b;
      st.has_bias = true;
    }
    st.in = {x};
    Dims out = xs;
    out.back() = w->dim(0);
    return check_output(slot(x).decl.type, out);
  }

  Result<void> plan_matmul(Step& st) {
    // One-axis operands are widened, x [k] to [1, k] and y [k] to [k, 1], and the added axis is
    // left out of the output. Transpose flags swap the last two axes before m, k and n are read.
    // For x [5, 2, 3] and y [3, 4]: m 2, k 3, n 4, batch [5], output [5, 2, 4].
    TENSOR_TRY(size_t x, float_value("x"));
    TENSOR_TRY(size_t y, float_value("y"));
    TENSOR_TRY(auto tx, const_bool("transpose_x"));
    TENSOR_TRY(auto ty, const_bool("transpose_y"));
    st.transpose_x = tx.value_or(false);
    st.transpose_y = ty.value_or(false);
    Dims xs = slot(x).decl.shape, ys = slot(y).decl.shape;
    if (xs.empty() || ys.empty()) return fail_op("x and y need at least one axis");
    // A transpose flag needs two axes to swap, so it is rejected on a one-axis operand before
    // widening.
    if ((xs.size() == 1 && st.transpose_x) || (ys.size() == 1 && st.transpose_y))
      return fail_op("a transpose flag is set on a one-axis operand");
    const bool x1 = xs.size() == 1, y1 = ys.size() == 1;
    if (x1) xs.insert(xs.begin(), 1);
    if (y1) ys.push_back(1);
    if (st.transpose_x) std::swap(xs[xs.size() - 1], xs[xs.size() - 2]);
    if (st.transpose_y) std::swap(ys[ys.size() - 1], ys[ys.size() - 2]);
    st.m = xs[xs.size() - 2];
    st.k = xs.back();
    st.n = ys.back();
    if (ys[ys.size() - 2] != st.k)
      return fail_op(fmt::format("shapes {} and {} do not match for a product", shape_string(slot(x).decl.shape),
                                 shape_string(slot(y).decl.shape)));
    // The batch axes are everything before the last two, and they broadcast right-aligned as in
    // plan_elementwise.
    const Dims xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    const size_t br = std::max(xb.size(), yb.size());
    Dims batch(br);
    for (size_t i = 0; i < br; ++i) {
      const size_t a = i + xb.size() >= br ? xb[i + xb.size() - br] : 1;
      const size_t b = i + yb.size() >= br ? yb[i + yb.size() - br] : 1;
      if (a != b && a != 1 && b != 1) return fail_op("batch axes do not broadcast");
      batch[i] = a == 1 ? b : a;
    }
    if (br + 2 > kMaxAxes) return unsupported_op(fmt::format("more than {} axes", kMaxAxes));
    // Offset of every output batch in each operand (elements; operands are dense).
    auto offsets = [&](const Dims& ob, size_t mat) {
      std::vector<size_t> offs;
      size_t total = 1;
      for (const size_t d : batch) total *= d;
      const auto st_b = broadcast_strides(ob, batch);
      for (size_t bi = 0; bi < total; ++bi) {
        size_t rem = bi, off = 0;
        for (size_t d = br; d-- > 0;) {
          off += (rem % batch[d]) * static_cast<size_t>(st_b[d]);
          rem /= batch[d];
        }
        offs.push_back(off * mat);
      }
      return offs;
    };
    st.x_batch_offsets = offsets(xb, st.m * st.k);
    st.y_batch_offsets = offsets(yb, st.k * st.n);
    // Packing scratch: x when transposed (rows of k), y when not (columns as rows).
    size_t pack = 0;
    // In the example y is not transposed, so 5 × 3 × 4 = 60 floats are needed.
    if (st.transpose_x) pack += st.x_batch_offsets.size() * st.m * st.k;
    if (!st.transpose_y) pack += st.y_batch_offsets.size() * st.k * st.n;
    scratch_ = std::max(scratch_, pack);
    Dims out = batch;
    if (!x1) out.push_back(st.m);
    if (!y1) out.push_back(st.n);
    ElemType t = slot(x).decl.type;
    // Mixed element types are allowed only when exactly one operand is a constant; the result then
    // takes the other operand's type.
    if (slot(x).decl.type != slot(y).decl.type) {
      const bool xc = consts_.contains(x), yc = consts_.contains(y);
      if (xc == yc) return fail_op("x and y have different element types");
      t = xc ? slot(y).decl.type : slot(x).decl.type;
    }
    st.in = {x, y};
    return check_output(t, out);
  }

  Result<void> plan_softmax(Step& st) {
    // The axis defaults to -1. x is split around the axis: for [2, 3, 4] with axis 1, rows is 2,
    // len 3 and inner 4. Scratch of len floats is needed only when inner is not 1, that is, when
    // the axis is not the last.
    TENSOR_TRY(size_t x, float_value("x"));
    const Dims& xs = slot(x).decl.shape;
    if (xs.empty()) return fail_op("x must have at least one axis");
    TENSOR_TRY(auto a, const_int("axis"));
    TENSOR_TRY(size_t axis, axis_of(a.value_or(-1), xs.size(), "axis"));
    size_t outer = 1, inner = 1;
    for (size_t i = 0; i < axis; ++i) outer *= xs[i];
    for (size_t i = axis + 1; i < xs.size(); ++i) inner *= xs[i];
    st.len = xs[axis];
    st.inner = inner;
    st.rows = outer;
    if (inner != 1) scratch_ = std::max(scratch_, st.len);
    st.in = {x};
    return check_output(slot(x).decl.type, xs);
  }

  Result<void> plan_reshape(Step& st) {
    // A shape entry of -1 may appear once and is inferred. A 0 takes the input axis at the same
    // position counted from the right, or 1 beyond the input's rank. For x [2, 3, 4] and shape [0,
    // -1], the 0 takes 3 and the -1 becomes 24 / 3 = 8, giving [3, 8].
    TENSOR_TRY(size_t x, value("x"));
    const Dims& xs = slot(x).decl.shape;
    TENSOR_TRY(auto shape, const_ints("shape"));
    const size_t kk = shape->size();
    Dims out(kk);
    std::optional<size_t> infer;
    size_t known = 1, total = 1;
    for (const size_t d : xs) total *= d;
    for (size_t i = 0; i < kk; ++i) {
      const int32_t v = (*shape)[i];
      if (v == -1) {
        if (infer) return fail_op("shape has more than one -1");
        infer = i;
        continue;
      }
      if (v < -1) return fail_op(fmt::format("shape entry {} is negative", v));
      if (v == 0) {
        const int64_t src = static_cast<int64_t>(i) - static_cast<int64_t>(kk) + static_cast<int64_t>(xs.size());
        out[i] = src >= 0 ? xs[static_cast<size_t>(src)] : 1;
      } else {
        out[i] = static_cast<size_t>(v);
      }
      // known is the product of the explicit entries, checked for overflow so that a huge shape
      // fails instead of wrapping.
      if (__builtin_mul_overflow(known, out[i], &known)) return fail_op("shape is too large");
    }
    if (infer) {
      // A 0 among the explicit entries, or a product that does not divide the element count,
      // leaves -1 with no size.
      if (known == 0 || total % known != 0)
        return fail_op(fmt::format("cannot reshape {} elements into {}", total, fmt::join(*shape, ", ")));
      out[*infer] = total / known;
      known = total;
    }
    // Without -1, the explicit product must equal the element count exactly.
    if (known != total)
      return fail_op(fmt::format("cannot reshape {} of {} elements into {}", shape_string(xs), total, shape_string(out)));
    st.in = {x};
    return check_output(slot(x).decl.type, out);
  }

  Result<void> plan_transpose(Step& st) {
    // Output axis i takes input axis perm[i], and its source stride is that axis's dense stride,
    // or 0 on a size-1 axis. x [2, 3] with perm [1, 0] gives out [3, 2] and src_strides {1, 3}.
    // Negative entries count from the end; a repeated entry fails.
    TENSOR_TRY(size_t x, value("x"));
    const Dims& xs = slot(x).decl.shape;
    TENSOR_TRY(auto perm, const_ints("perm"));
    if (perm->size() != xs.size()) return fail_op(fmt::format("perm has {} entries for rank {}", perm->size(), xs.size()));
    // broadcast_strides of a shape against itself gives its dense row-major strides, with 0 on
    // size-1 axes.
    const auto dense = broadcast_strides(xs, xs);
    std::vector<bool> seen(xs.size());
    Dims out(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
      TENSOR_TRY(size_t a, axis_of((*perm)[i], xs.size(), "perm entry"));
      if (seen[a]) return fail_op("perm is not a permutation");
      seen[a] = true;
      out[i] = xs[a];
      st.src_strides[i] = xs[a] == 1 ? 0 : dense[a];
    }
    st.in = {x};
    return check_output(slot(x).decl.type, out);
  }

  Result<void> plan_slice(Step& st) {
    // begin and end are required, with one entry per axis. stride defaults to 1, and every mask,
    // when present, must also have one entry per axis.
    TENSOR_TRY(size_t x, value("x"));
    const Dims& xs = slot(x).decl.shape;
    const size_t r = xs.size();
    TENSOR_TRY(auto begin, const_ints("begin"));
    TENSOR_TRY(auto end, const_ints("end"));
    TENSOR_TRY(auto stride, const_ints("stride"));
    TENSOR_TRY(auto bmask, const_bools("begin_mask"));
    TENSOR_TRY(auto emask, const_bools("end_mask"));
    TENSOR_TRY(auto smask, const_bools("squeeze_mask"));
    auto check_len = [&](const auto& v, std::string_view what) -> Result<void> {
      if (v && v->size() != r) return fail_op(fmt::format("{} has {} entries for rank {}", what, v->size(), r));
      return {};
    };
    TENSOR_CHECK(check_len(begin, "begin"));
    TENSOR_CHECK(check_len(end, "end"));
    TENSOR_CHECK(check_len(stride, "stride"));
    TENSOR_CHECK(check_len(bmask, "begin_mask"));
    TENSOR_CHECK(check_len(emask, "end_mask"));
    TENSOR_CHECK(check_len(smask, "squeeze_mask"));
    const auto dense = broadcast_strides(xs, xs);
    Dims out;
    int64_t offset = 0;
    size_t oi = 0;
    for (size_t i = 0; i < r; ++i) {
      const int64_t size = static_cast<int64_t>(xs[i]);
      const int64_t s = stride ? (*stride)[i] : 1;
      if (s == 0) return fail_op(fmt::format("stride of axis {} is 0", i));
      int64_t b = (*begin)[i], e = (*end)[i];
      // On a squeezed axis only begin counts, and negative values count from the end. The index
      // must lie inside the axis; it moves the offset and adds no output axis.
      if (smask && (*smask)[i]) {
        if (b < 0) b += size;
        if (b < 0 || b >= size) return fail_op(fmt::format("squeezed index {} is outside axis {} of size {}", (*begin)[i], i, size));
        offset += b * dense[i];
        continue;
      }
      int64_t count = 0;
      // For a positive stride, begin and end wrap once if negative and are then clamped to [0,
      // size]; the masks select the whole axis. Size 10, begin 2, end -1, stride 3: end becomes 9
      // and count is (9 - 2 + 2) / 3 = 3, picking 2, 5 and 8.
      if (s > 0) {
        b = bmask && (*bmask)[i] ? 0 : std::clamp(b < 0 ? b + size : b, int64_t{0}, size);
        e = emask && (*emask)[i] ? size : std::clamp(e < 0 ? e + size : e, int64_t{0}, size);
        count = e > b ? (e - b + s - 1) / s : 0;
      } else {
        // For a negative stride, values are clamped to [-1, size - 1], where an end of -1 means
        // before index 0. With both masks set on an axis of 5 and stride -1, begin is 4, end -1
        // and count 5, picking 4 down to 0.
        b = bmask && (*bmask)[i] ? size - 1 : std::clamp(b < 0 ? b + size : b, int64_t{-1}, size - 1);
        e = emask && (*emask)[i] ? -1 : std::clamp(e < 0 ? e + size : e, int64_t{-1}, size - 1);
        count = b > e ? (b - e + (-s) - 1) / (-s) : 0;
      }
      // An empty axis can leave begin at size, outside the tensor, so begin moves the offset only
      // when the axis keeps elements.
      if (count > 0) offset += b * dense[i];
      out.push_back(static_cast<size_t>(count));
      // src_strides is indexed by output axis, so each squeezed axis leaves oi one behind i; the
      // stride keeps its sign for backward slices.
      st.src_strides[oi++] = s * dense[i];
    }
    st.src_offset = offset;
    st.in = {x};
    return check_output(slot(x).decl.type, out);
  }

  Result<void> plan_concat(Step& st) {
    // values and axis are both required, so names and axis_v are present here.
    const auto* names = op_->bound("values");
    TENSOR_TRY(auto axis_v, const_int("axis"));
    TENSOR_TRY(auto il, const_bool("interleave"));
    st.interleave = il.value_or(false);
    // at() finds the name, because check_params confirmed that every bound name is defined.
    const TensorDecl& first = slot(by_name_.at((*names)[0])).decl;
    // The rank is floored at 1, so axis 0 or -1 on a scalar passes here and the next check reports
    // the scalar itself.
    TENSOR_TRY(size_t axis, axis_of(*axis_v, std::max<size_t>(first.shape.size(), 1), "axis"));
    if (first.shape.empty()) return fail_op("values must have at least one axis");
    Dims out = first.shape;
    out[axis] = 0;
    // Every value must be a float of the first value's type and rank, equal to it on all axes but
    // the concat axis, whose sizes add up: [2, 3] and [2, 5] on axis 1 give [2, 8]. With
    // interleave, the shapes must be identical.
    for (const auto& nm : *names) {
      const size_t s = by_name_.at(nm);
      const TensorDecl& d = slot(s).decl;
      if (!is_float(d.type)) return fail_op(fmt::format("{} has element type {}", nm, to_string(d.type)));
      if (d.type != first.type) return fail_op("values have different element types");
      if (d.shape.size() != first.shape.size()) return fail_op("values have different ranks");
      for (size_t i = 0; i < d.shape.size(); ++i)
        if (i != axis && d.shape[i] != first.shape[i])
          return fail_op(fmt::format("{} of shape {} does not fit {} of shape {} on axis {}", nm, shape_string(d.shape),
                                     (*names)[0], shape_string(first.shape), i));
      if (st.interleave && d.shape != first.shape) return fail_op("interleaved values must have identical shapes");
      out[axis] += d.shape[axis];
      st.in.push_back(s);
    }
    st.axis = axis;
    return check_output(first.type, out);
  }

  // strides / dilations / pad / groups / pad_type shared by both convolutions.
  struct ConvArgs {
    size_t stride = 1, dilation = 1, groups = 1, pad_before = 0, pad_after = 0;
    std::string pad_type;
  };
  // Only one spatial axis is handled: strides and dilations, when given, hold one positive entry,
  // and groups must be positive. pad is read only for pad_type custom, as two non-negative
  // entries, so valid leaves both pads at 0, and same or same_lower is unsupported.
  Result<ConvArgs> conv_args(std::string_view default_pad_type) const {
    ConvArgs a;
    TENSOR_TRY(auto strides, const_ints("strides"));
    TENSOR_TRY(auto dil, const_ints("dilations"));
    TENSOR_TRY(auto pad, const_ints("pad"));
    TENSOR_TRY(auto groups, const_int("groups"));
    TENSOR_TRY(auto pad_type, const_string("pad_type"));
    auto one = [&](const std::optional<std::vector<int32_t>>& v, std::string_view what, size_t* out) -> Result<void> {
      if (!v) return {};
      if (v->size() != 1) return fail_op(fmt::format("{} must have one entry per spatial axis (1)", what));
      if ((*v)[0] < 1) return fail_op(fmt::format("{} must be positive, got {}", what, (*v)[0]));
      *out = static_cast<size_t>((*v)[0]);
      return {};
    };
    TENSOR_CHECK(one(strides, "strides", &a.stride));
    TENSOR_CHECK(one(dil, "dilations", &a.dilation));
    if (groups) {
      if (*groups < 1) return fail_op(fmt::format("groups must be positive, got {}", *groups));
      a.groups = static_cast<size_t>(*groups);
    }
    a.pad_type = pad_type.value_or(std::string(default_pad_type));
    if (a.pad_type == "custom") {
      if (pad) {
        if (pad->size() != 2) return fail_op("pad must have two entries (before, after)");
        if ((*pad)[0] < 0 || (*pad)[1] < 0) return fail_op("pad must not be negative");
        a.pad_before = static_cast<size_t>((*pad)[0]);
        a.pad_after = static_cast<size_t>((*pad)[1]);
      }
    } else if (a.pad_type == "same" || a.pad_type == "same_lower") {
      return unsupported_op(fmt::format("pad_type \"{}\" is not supported (valid, custom)", a.pad_type));
    } else if (a.pad_type != "valid") {
      return fail_op(fmt::format("unknown pad_type \"{}\"", a.pad_type));
    }
    return a;
  }

  Result<void> plan_conv(Step& st) {
    // x must be [N, C, T], weight [C_out, C_in / groups, K] and bias [C_out]; the output is [N,
    // C_out, t_out].
    TENSOR_TRY(size_t x, float_value("x"));
    const Dims& xs = slot(x).decl.shape;
    if (xs.size() != 3) return unsupported_op(fmt::format("x must be [N, C, T] (one spatial axis), it is {}", shape_string(xs)));
    TENSOR_TRY(auto w, const_floats("weight"));
    TENSOR_TRY(auto b, const_floats("bias"));
    TENSOR_TRY(ConvArgs a, conv_args("valid"));
    if (w->rank() != 3) return fail_op(fmt::format("weight must be [C_out, C_in / groups, K], it is {}", w->shape().to_string()));
    const size_t cout = w->dim(0), cin_g = w->dim(1), kk = w->dim(2);
    if (cout % a.groups != 0 || cin_g * a.groups != xs[1])
      return fail_op(fmt::format("weight {} with {} groups does not fit x of {} channels", w->shape().to_string(), a.groups, xs[1]));
    if (b && !(b->shape() == tensor::Shape{cout}))
      return fail_op(fmt::format("bias has shape {}, expected [{}]", b->shape().to_string(), cout));
    if (kk == 0) return fail_op("kernel size is 0");
    // span is the reach of the dilated kernel. For T 10, K 3, dilation 2, pads 1 and 1, and stride
    // 2: span is 5, padded 12, and t_out is (12 - 5) / 2 + 1 = 4.
    const size_t span = (kk - 1) * a.dilation + 1, padded = xs[2] + a.pad_before + a.pad_after;
    if (padded < span) return fail_op(fmt::format("kernel span {} is longer than the padded input {}", span, padded));
    const size_t t_out = (padded - span) / a.stride + 1;
    // The kernels pad both sides alike; an uneven pad is applied to a copy of x.
    const bool even = a.pad_before == a.pad_after;
    auto prepared = tensor::Conv1dWeights::prepare(*w, b ? &*b : nullptr,
                                                   {a.stride, even ? a.pad_before : 0, a.dilation, a.groups});
    if (!prepared) return fail_op(prepared.error().to_string());
    st.conv = std::make_shared<const tensor::Conv1dWeights>(std::move(*prepared));
    // With equal pads, the kernel pads and the step's pads are 0; with unequal pads, the kernel
    // gets 0 and the step keeps both.
    st.pad_before = even ? 0 : a.pad_before;
    st.pad_after = even ? 0 : a.pad_after;
    st.in = {x};
    return check_output(slot(x).decl.type, {xs[0], cout, t_out});
  }

  Result<void> plan_conv_transpose(Step& st) {
    // weight is [C_in, C_out / groups, K], with C_in equal to x's channels and divisible by
    // groups; dilation must be 1.
    TENSOR_TRY(size_t x, float_value("x"));
    const Dims& xs = slot(x).decl.shape;
    if (xs.size() != 3) return unsupported_op(fmt::format("x must be [N, C, T] (one spatial axis), it is {}", shape_string(xs)));
    TENSOR_TRY(auto w, const_floats("weight"));
    TENSOR_TRY(auto b, const_floats("bias"));
    TENSOR_TRY(ConvArgs a, conv_args("valid"));
    if (w->rank() != 3) return fail_op(fmt::format("weight must be [C_in, C_out / groups, K], it is {}", w->shape().to_string()));
    if (a.dilation != 1) return unsupported_op("dilations other than 1 are not supported");
    const size_t cin = w->dim(0), kk = w->dim(2), cout = w->dim(1) * a.groups;
    if (cin != xs[1] || cin % a.groups != 0)
      return fail_op(fmt::format("weight {} with {} groups does not fit x of {} channels", w->shape().to_string(), a.groups, xs[1]));
    if (b && !(b->shape() == tensor::Shape{cout}))
      return fail_op(fmt::format("bias has shape {}, expected [{}]", b->shape().to_string(), cout));
    if (xs[2] == 0 || kk == 0) return fail_op("input length and kernel size must be positive");
    // full is the uncropped length, and the pads crop it: T 4, stride 2 and K 3 give full 9, and
    // pads of 1 and 1 leave 7.
    const size_t full = (xs[2] - 1) * a.stride + kk;
    if (a.pad_before + a.pad_after > full) return fail_op(fmt::format("pad removes more than the {} output samples", full));
    const size_t t_out = full - a.pad_before - a.pad_after;
    TENSOR_TRY(auto os, const_ints("output_shape"));
    const Dims out = {xs[0], cout, t_out};
    if (os) {
      Dims given;
      // Negative entries become SIZE_MAX, which never equals a computed size, so any negative
      // entry makes output_shape differ.
      for (const int32_t v : *os) given.push_back(v < 0 ? SIZE_MAX : static_cast<size_t>(v));
      if (given != out)
        return fail_op(fmt::format("output_shape [{}] differs from the computed {}", fmt::join(*os, ", "), shape_string(out)));
    }
    auto prepared = tensor::ConvTranspose1dWeights::prepare(*w, b ? &*b : nullptr, {a.stride, a.groups});
    if (!prepared) return fail_op(prepared.error().to_string());
    st.conv_transpose = std::make_shared<const tensor::ConvTranspose1dWeights>(std::move(*prepared));
    // The pads are kept on the step, both for cropping and for plan_kind's choice between a
    // Computed and a Borrowed output.
    st.pad_before = a.pad_before;
    st.pad_after = a.pad_after;
    st.in = {x};
    return check_output(slot(x).decl.type, out);
  }

  std::shared_ptr<Executable> exe_;
  // The transparent comparator lets lookups by name skip building a separate std::string key.
  std::map<std::string, size_t, std::less<>> by_name_;
  // Maps the slot index of each constant to its data in the program; membership here is what makes
  // a value count as a constant.
  std::map<size_t, const ConstData*> consts_;
  const Operation* op_ = nullptr;
  // The largest scratch, in floats, that any step planned so far has asked for.
  size_t scratch_ = 0;
};

Result<std::shared_ptr<const Executable>> Executable::build(const Program& program) {
  try {
    // A fresh Planner per call, so names and constants from one program never reach another.
    // Running out of memory anywhere in planning becomes a Generic error instead of an exception.
    return Planner().run(program);
  } catch (const std::bad_alloc&) {
    return fail(Error::Generic, "out of memory while planning the program");
  }
}

}  // namespace coreml
