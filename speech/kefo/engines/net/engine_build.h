// Which of the engine's two builds a source is compiled for. The same
// sources compile twice: the full build (configuration version 3, eight
// layer types) for the phone recognizer, and, with KEFO_ENGINE_V2 defined,
// the older build (version 2, five layer types) for the speech engine. The
// older build's code sits in the inline namespace kefo::v2, so a binary that
// mixes objects of the two builds fails to link.
#ifndef SPEECH_KEFO_ENGINES_NET_ENGINE_BUILD_H_
#define SPEECH_KEFO_ENGINES_NET_ENGINE_BUILD_H_

#if defined(KEFO_ENGINE_V2)
#define KEFO_BUILD_NAMESPACE_BEGIN inline namespace v2 {
#define KEFO_BUILD_NAMESPACE_END }
#else
#define KEFO_BUILD_NAMESPACE_BEGIN
#define KEFO_BUILD_NAMESPACE_END
#endif

namespace kefo {

#if defined(KEFO_ENGINE_V2)
inline constexpr bool kOlderBuild = true;
#else
inline constexpr bool kOlderBuild = false;
#endif

// The configuration version the build reads and runs.
inline constexpr int kCurrentConfigVersion = kOlderBuild ? 2 : 3;
// Layer configuration types (union ids) 0 to kNumLayerTypes - 1 exist.
inline constexpr int kNumLayerTypes = kOlderBuild ? 5 : 8;

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_ENGINE_BUILD_H_
