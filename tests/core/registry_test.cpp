// A registered type brings its own option reader: the document reader does the common
// fields, the type's reader the rest, and the key check after both refuses what neither read.
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/option/fields.h"
#include "core/outbound/basic.h"

namespace tavrel::core {
namespace {

// A type defined here alone: a "direct" that needs a "note" starting with "n".
std::shared_ptr<Context> contextWithNotedDirect(std::vector<std::string>& seen) {
  auto reg = std::make_shared<Registry>();
  registerStandardTypes(*reg);
  reg->addOutbound("noted", {[&seen](Fields& f, OutboundOptions& o) {
                               seen.push_back(o.type + "/" + o.tag);  // the common fields are in
                               const std::string note = f.str("note", true);
                               if (!note.starts_with("n")) readFail(f.at("note"), "must begin with n");
                               o.body = DirectOutboundOptions{};
                             },
                             makeDirectOutbound});
  return Context::withRegistry(Context::background(), reg);
}

TEST(Registry, ATypeReadsItsOwnFields) {
  std::vector<std::string> seen;
  auto ctx = contextWithNotedDirect(seen);
  auto o = readOptions(*ctx, R"({"outbounds":[{"type":"noted","tag":"x","note":"nice"}]})");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(seen, std::vector<std::string>{"noted/x"});
  auto inst = Instance::create(ctx, *o);
  ASSERT_TRUE(inst) << inst.error().text;
  EXPECT_EQ((*inst)->outbound("x")->type(), "direct");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"outbounds":[{"type":"noted","tag":"x"}]})", "outbounds[0].note: missing"},
      {R"({"outbounds":[{"type":"noted","tag":"x","note":"bad"}]})", "outbounds[0].note: must begin with n"},
      {R"({"outbounds":[{"type":"noted","tag":"x","note":"n","extra":1}]})", "outbounds[0]: unknown field \"extra\""},
      {R"({"outbounds":[{"type":"direct","tag":"x","note":"n"}]})", "outbounds[0]: unknown field \"note\""},
  };
  for (const auto& [doc, want] : bad) {
    auto r = readOptions(*ctx, doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text, want);
  }
}

TEST(Registry, ATypeWithoutAReaderIsKnownButUnreadable) {
  auto reg = std::make_shared<Registry>();
  reg->addOutbound("direct", makeDirectOutbound);
  auto ctx = Context::withRegistry(Context::background(), reg);
  auto o = readOptions(*ctx, R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "outbounds[0]: outbound type \"direct\" has no option reader");
}

}  // namespace
}  // namespace tavrel::core
