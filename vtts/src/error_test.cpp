/*
 * Tests the engine error. It covers the display text and kind of every alternative, and how a
 * tensor-library error becomes Io or Tensor depending on its innermost error. It also covers
 * conversion back to the tensor error, the cause chain, and moving an error across threads.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using vtts::Error;
using Kind = vtts::Error::Kind;

TEST(EngineError, MessageTextOfEveryKind) {
  struct Case {
    Error error;
    Kind kind;
    std::string_view text;
  } cases[] = {
      {Error(Error::UnknownVoice{"bob", {"alba", "marius"}}), Kind::UnknownVoice,
       "no voice 'bob' is registered; this model has alba, marius"},
      {Error(Error::UnknownVoice{"bob", {}}), Kind::UnknownVoice,
       "no voice 'bob' is registered; this model has "},
      {Error(Error::BudgetExceeded{1200, 1000}), Kind::BudgetExceeded,
       "needs a KV budget of 1200 but the session was primed with 1000; build the session with a "
       "larger max_seq_len, or split the text"},
      {Error(Error::VoicePromptTooLong{250, 200}), Kind::VoicePromptTooLong,
       "the voice prompt alone is 250 frames, which does not fit a KV budget of 200; build the "
       "session with a larger max_seq_len, or use a shorter voice prompt"},
      {Error::invalid_argument("  Bad thing. "), Kind::InvalidArgument, "  Bad thing. "},
      {Error::not_found("x"), Kind::NotFound, "x"},
      {Error::unsupported("y"), Kind::Unsupported, "y"},
      {Error::invalid_data("z"), Kind::InvalidData, "z"},
      {Error::busy(""), Kind::Busy, ""},
      {Error::from_io(tensor::IoError(tensor::IoCategory::NotFound, "gone")), Kind::Io, "gone"},
      {Error::from_tensor(tensor::Error::msg("shape mismatch")), Kind::Tensor, "shape mismatch"},
  };
  // Kind and text are both checked for every alternative, so a visitor or kind out of step with
  // the variant fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(EngineError, IoInsidePathWrapperBecomesIoWithFullText) {
  auto io = tensor::IoError(tensor::IoCategory::PermissionDenied, "permission denied (os error 13)");
  // context and with_path wrap the I/O error twice. from_tensor still finds it and keeps its
  // category, while the text keeps the path.
  auto wrapped = tensor::Error::io(io).context("reading weights").with_path("/m/model.safetensors");
  Error e = Error::from_tensor(wrapped);
  ASSERT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.get<Error::Io>()->error.category(), tensor::IoCategory::PermissionDenied);
  EXPECT_EQ(e.to_string(), wrapped.to_string());
  EXPECT_NE(e.to_string().find("/m/model.safetensors"), std::string::npos);

  // Converting back gives an Io tensor error with the same category.
  tensor::Error back = e.into_tensor_error();
  ASSERT_EQ(back.kind(), tensor::Error::Kind::Io);
  EXPECT_EQ(back.as_io()->category(), tensor::IoCategory::PermissionDenied);
}

TEST(EngineError, OpaqueInnerErrorIsNotLookedInto) {
  // An I/O failure held opaquely (as the tokenizer holds its parse errors) stays Tensor.
  auto opaque = std::make_shared<tensor::IoError>(tensor::IoCategory::NotFound, "no file");
  // The path is prefixed to the cause's own text, giving "/t.json: no file".
  Error e = Error::from_tensor(tensor::Error::wrap(opaque).with_path("/t.json"));
  EXPECT_EQ(e.kind(), Kind::Tensor);
  EXPECT_EQ(e.to_string(), "/t.json: no file");
}

TEST(EngineError, TensorRoundTripKeepsTheSameError) {
  auto original = tensor::Error::msg("bad dtype").context("loading flow_lm");
  Error e = Error::from_tensor(original);
  ASSERT_EQ(e.kind(), Kind::Tensor);
  // The Tensor kind holds the original error, and into_tensor_error returns that same error.
  EXPECT_TRUE(e.into_tensor_error().same_as(original));
}

TEST(EngineError, OtherKindsBecomeMessageErrors) {
  tensor::Error t = Error::invalid_argument("text is empty").into_tensor_error();
  EXPECT_EQ(t.kind(), tensor::Error::Kind::Message);
  EXPECT_EQ(t.to_string(), "text is empty");
  // Kinds without a wrapped error convert through their display text, so both renderings match.
  EXPECT_EQ(Error(Error::BudgetExceeded{2, 1}).into_tensor_error().to_string(),
            Error(Error::BudgetExceeded{2, 1}).to_string());
}

TEST(EngineError, CauseChain) {
  EXPECT_EQ(Error::invalid_argument("x").source(), nullptr);
  // A plain message error has no cause, so source is null even though the kind is Tensor.
  EXPECT_EQ(Error::from_tensor(tensor::Error::msg("m")).source(), nullptr);

  auto root = std::make_shared<tensor::IoError>(tensor::IoCategory::Other, "disk on fire");
  // The Io kind's cause is the IoError's own third argument, root.
  Error io = Error::from_io(tensor::IoError(tensor::IoCategory::Other, "read failed", root));
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->to_string(), "disk on fire");

  // The wrapped error is transparent: the cause is its inner error's cause.
  struct Chained final : tensor::Cause {
    std::shared_ptr<tensor::IoError> next;
    std::string to_string() const override { return "outer"; }
    const tensor::Cause* source() const noexcept override { return next.get(); }
  };
  auto chained = std::make_shared<Chained>();
  chained->next = root;
  Error t = Error::from_tensor(tensor::Error::wrap(chained));
  ASSERT_NE(t.source(), nullptr);
  EXPECT_EQ(t.source()->to_string(), "disk on fire");
}

TEST(EngineError, MovesToAnotherThread) {
  Error e(Error::UnknownVoice{"x", {"a"}});
  std::string seen;
  // The lambda owns the moved error and renders it on the new thread.
  std::thread([&seen, err = std::move(e)] { seen = err.to_string(); }).join();
  EXPECT_EQ(seen, "no voice 'x' is registered; this model has a");
}

}  // namespace
