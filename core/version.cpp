// The core's identity, reported by the command and in logs.
namespace tavrel::core {
extern const char* const kCoreName;
const char* const kCoreName = "tavrel-core";
}  // namespace tavrel::core
