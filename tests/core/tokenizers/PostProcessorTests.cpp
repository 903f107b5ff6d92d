// Every post-processor kind built through the factory, with the factory's rejections.
#include "core/tokenizers/PostProcessor.h"

#include "StageTestSupport.h"

using namespace OndrelCore;
using StageTestSupport::config;
using StageTestSupport::rejection;
using StageTestSupport::Texts;

namespace {

// Each special token is a pair of text and id. The id 0 of "<s>" is valid, while the rejection
// test below shows that -1 is not. With no "add_prefix_space" given, trimming keeps one whitespace
// character at each end.
constexpr const char* robertaConfig =
    R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})";

// "single" names sequence B although no pair is given then, and holds an item of an unknown kind;
// neither adds a token. "pair" uses other special tokens, so the result shows which of the two
// lists was taken.
constexpr const char* templateConfig = R"({"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A"}},
               {"Sequence": {"id": "B"}}, {"SpecialToken": {"id": "</s>"}}, {"Other": {}}],
    "pair": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "<sep>"}},
             {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "<cls>"}}]})";

} // namespace

TEST(PostProcessor, EachKindPlacesItsSpecialTokens) {
    struct Case {
        const char* config;
        Texts tokens;
        // An absent pair and an empty one differ: the template switches to its "pair" list as soon
        // as a pair is present, even with no tokens in it, whereas Bert and Roberta add no further
        // separator for an empty pair.
        std::optional<Texts> pair;
        bool addSpecialTokens;
        Texts expected;
    };
    const char* bert =
        R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})";
    // Between two texts Bert places one separator and Roberta two. In the Sequence case ByteLevel
    // first joins "a" and "b" into one list; Roberta then receives that list without a pair and
    // wraps it as a single text, hence no "</s>" between them. The 7 among the processors is no
    // configuration and is passed over. A Sequence without processors returns the first tokens
    // alone, so the pair's "b" is gone.
    const std::vector<Case> cases{
        {templateConfig, {u"a", u"b"}, std::nullopt, true, {u"<s>", u"a", u"b", u"</s>"}},
        {templateConfig, {u"a", u"b"}, std::nullopt, false, {u"a", u"b"}},
        {templateConfig, {u"a"}, Texts{}, true, {u"a", u"<sep>", u"<cls>"}},
        {templateConfig, {u"a"}, Texts{u"b"}, true, {u"a", u"<sep>", u"b", u"<cls>"}},
        {templateConfig, {u"a"}, Texts{u"b"}, false, {u"a", u"b"}},
        {bert, {u"a"}, Texts{u"b"}, true, {u"[CLS]", u"a", u"[SEP]", u"b", u"[SEP]"}},
        {bert, {u"a"}, Texts{}, true, {u"[CLS]", u"a", u"[SEP]"}},
        {bert, {u"a"}, Texts{u"b"}, false, {u"a", u"b"}},
        {robertaConfig, {u"a"}, Texts{u"b"}, true, {u"<s>", u"a", u"</s>", u"</s>", u"b", u"</s>"}},
        {robertaConfig, {u"a"}, Texts{}, true, {u"<s>", u"a", u"</s>"}},
        // Without special tokens asked for, Roberta adds none.
        {robertaConfig, {u"a"}, Texts{u"b"}, false, {u"a", u"b"}},
        // The byte-level kind keeps the pair.
        {R"({"type": "ByteLevel", "trim_offsets": true})", {u"a"}, Texts{u"b"}, true, {u"a", u"b"}},
        // Only the first processor of a sequence sees the pair.
        {R"({"type": "Sequence", "processors": [{"type": "ByteLevel"},
             {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]}, 7]})",
         {u"a"},
         Texts{u"b"},
         true,
         {u"<s>", u"a", u"b", u"</s>"}},
        {R"({"type": "Sequence", "processors": []})", {u"a"}, Texts{u"b"}, true, {u"a"}},
    };
    for (const auto& c : cases) {
        const auto processor = PostProcessorFactory::fromConfig(config(c.config));
        // The call below dereferences the processor, so a null one has to stop the test.
        ASSERT_TRUE(processor) << c.config;
        EXPECT_EQ((*processor)(c.tokens, c.pair, c.addSpecialTokens), c.expected) << c.config;
    }
}

// Trimming belongs to Roberta's own step and happens whether or not special tokens are added.
TEST(PostProcessor, RobertaTrimsWhitespaceAroundTokens) {
    struct Case {
        bool addPrefixSpace;
        std::u16string token;
        std::u16string expected;
    };
    // With a prefix space, a run of whitespace at either end shrinks to one character: "   x  "
    // becomes " x ", and a token of spaces alone keeps one. Without it the run goes entirely, so "
    // " becomes empty but stays in the list as a token. Newlines are then left in place, although
    // tabs and U+3000 are removed.
    const std::vector<Case> cases{
        {true, u"   x  ", u" x "},
        {true, u" ", u" "},
        {true, u"\n\nx", u"\nx"},
        {true, u"   ", u" "},
        {true, u"", u""},
        {false, u"   x  ", u"x"},
        {false, u"\tx\u3000", u"x"},
        {false, u"\nx\n", u"\nx\n"},
        {false, u"  ", u""},
    };
    for (const auto& c : cases) {
        // The shared configuration stands for the true case because it leaves "add_prefix_space"
        // out, so this also pins the default.
        const auto processor = PostProcessorFactory::fromConfig(config(
            c.addPrefixSpace ? robertaConfig : R"({"type": "RobertaProcessing", "sep": ["</s>", 2],
                                  "cls": ["<s>", 0], "add_prefix_space": false})"));
        // Special tokens are switched off so that the result holds just the trimmed token.
        EXPECT_EQ((*processor)({c.token}, std::nullopt, false), Texts{c.expected})
            << c.addPrefixSpace << " [" << Platform::toUTF8(c.token) << "]";
    }
    // With "trim_offset" false the token keeps all its spaces, yet "<s>" and "</s>" are still
    // placed around it.
    const auto untrimmed = PostProcessorFactory::fromConfig(config(
        R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
            "trim_offset": false})"));
    EXPECT_EQ((*untrimmed)({u"  x "}, std::nullopt, true), (Texts{u"<s>", u"  x ", u"</s>"}));
}

// A "type" of null counts as no type, and members such as "single" are not looked at without one.
TEST(PostProcessor, FactoryBuildsNothingWithoutAType) {
    EXPECT_FALSE(PostProcessorFactory::fromConfig(std::nullopt));
    EXPECT_FALSE(PostProcessorFactory::fromConfig(config(R"({"single": []})")));
    EXPECT_FALSE(PostProcessorFactory::fromConfig(config(R"({"type": null})")));
}

TEST(PostProcessor, FactoryRejectsUnknownKindsAndMissingMembers) {
    // TemplateProcessing needs both lists at build time, even if no pair is ever passed; an empty
    // list counts as present. A special token whose id is -1 is reported in the same words as one
    // that is absent. A Sequence needs its "processors" member, though the list may be empty.
    const std::vector<std::pair<const char*, std::string>> cases{
        {R"({"type": "Template"})", "Unsupported PostProcessor type: Template"},
        {R"({"type": ""})", "Unsupported PostProcessor type: "},
        {R"({"type": "Sequence", "processors": [{"type": "bytelevel"}]})",
         "Unsupported PostProcessor type: bytelevel"},
        {R"({"type": "TemplateProcessing", "pair": []})",
         "Missing `single` processor configuration"},
        {R"({"type": "TemplateProcessing", "single": []})",
         "Missing `pair` processor configuration"},
        {R"({"type": "BertProcessing", "cls": ["[CLS]", 101]})",
         "Missing `sep` processor configuration"},
        {R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", -1]})",
         "Missing `cls` processor configuration"},
        {R"({"type": "Sequence"})", "Missing `processors` configuration"},
    };
    for (const auto& [json, message] : cases)
        EXPECT_EQ(rejection([&] { PostProcessorFactory::fromConfig(config(json)); }), message)
            << json;
}
