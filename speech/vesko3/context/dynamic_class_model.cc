/*
 * Turns the members of one dynamic class, found in a recognition context, into an FST and its
 * symbol table. CanProcess and extraction share the same two matchers, so a context that is
 * accepted also yields a class; a top-contacts list serves as the contact-name class. From there
 * BuildClassFst makes the pair, which goes either into a resource manager under prefixed names or
 * to disk through temporaries and renames. The factory resolves the references, fills in default
 * output names and refuses an unknown class type before it creates a model.
 */
#include "speech/vesko3/context/dynamic_class_model.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace vesko {

using speech::common::RecognitionContext;
using speech::common::RequestContext;
using speech::common::RequestContext_DynamicClassContext;
using DynamicClassContext = RequestContext_DynamicClassContext;

namespace {

// The table used for every absent table reference: no symbols at all.
const nlp_fst::SymbolTable* DefaultSymbols() {
  // Created on first use and not freed, so models may keep the pointer until the process ends.
  // Being const, one table can serve every absent reference.
  static const nlp_fst::SymbolTable* const kTable = new nlp_fst::SymbolTable("<unspecified>");
  return kTable;
}

// Without a configured extractor each member is one phrase of its words.
const DynamicClassPhraseExtractor* DefaultExtractor() {
  static const DynamicClassPhraseExtractor* const kExtractor =
      new DynamicClassPhraseExtractor({}, nullptr, 1, 1);
  return kExtractor;
}

// The class type alone is not enough: the request must also be typed DYNAMIC_CLASS and carry the
// message, since an absent message would read as its default values.
bool MatchesDynamicClass(const RequestContext& request, DynamicClassType class_type) {
  return request.type() == RequestContext::DYNAMIC_CLASS &&
         request.has_dynamic_class_context() &&
         request.dynamic_class_context().class_type() == class_type;
}

// A contact list can stand in for CONTACT_NAME only. For a model of another class, such as
// APP_NAME, it does not match.
bool MatchesTopContacts(const RequestContext& request, DynamicClassType class_type) {
  return class_type == DynamicClassContext::CONTACT_NAME &&
         request.type() == RequestContext::TOP_CONTACTS && request.has_top_contacts_context();
}

// Writes one file through "<path>.tmp"; false when any step failed.
template <typename Writer>
bool WriteTemporary(const std::string& temporary, Writer write) {
  std::ofstream out(temporary, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  // The result is kept until after close, because buffered bytes may reach the file only then; a
  // full disk can show up as a failed close although every write seemed to succeed.
  const bool written = write(out);
  out.close();
  return written && !out.fail() && !out.bad();
}

}  // namespace

DynamicClassModel::DynamicClassModel(const PronGeneratorInterface* pron_generator,
                                     const nlp_fst::SymbolTable* phone_symbols,
                                     const nlp_fst::SymbolTable* grapheme_symbols,
                                     const nlp_fst::SymbolTable* word_symbols,
                                     const DynamicClassPhraseExtractor* phrase_extractor,
                                     const DynamicClassParams& params)
    : compiler_(pron_generator, phone_symbols, grapheme_symbols, word_symbols),
      phrase_extractor_(phrase_extractor),
      params_(params) {
  // Ends the process on a null extractor instead of returning an error, so callers pass
  // DefaultExtractor() when none is configured.
  CHECK(phrase_extractor_ != nullptr) << "'phrase_extractor' Must be non NULL";
}

// Fills in only the names that are not set, from the enum name: APP_NAME gives APP_NAME.fst,
// APP_NAME.syms, APP_NAME_FST and APP_NAME_SYMS. Presence decides, so a name explicitly set to ""
// is kept.
DynamicClassParams DynamicClassModel::DefaultOutputNames(const DynamicClassParams& params) {
  DynamicClassParams named = params;
  const std::string name = RequestContext_DynamicClassContext::DynamicClassType_Name(
      params.class_type());
  if (!named.has_output_fst_filename()) named.set_output_fst_filename(name + ".fst");
  if (!named.has_output_syms_filename()) named.set_output_syms_filename(name + ".syms");
  if (!named.has_output_fst_resource_name()) named.set_output_fst_resource_name(name + "_FST");
  if (!named.has_output_syms_resource_name()) {
    named.set_output_syms_resource_name(name + "_SYMS");
  }
  return named;
}

bool DynamicClassModel::CanProcess(const RecognitionContext& context) const {
  for (const RequestContext& request : context.request_context()) {
    if (MatchesTopContacts(request, params_.class_type()) ||
        MatchesDynamicClass(request, params_.class_type())) {
      return true;
    }
  }
  return false;
}

// The first matching request wins and later ones are ignored, even if they hold more members. For
// CONTACT_NAME, a contact list that comes before a dynamic class is therefore the one used.
Res DynamicClassModel::ExtractClassContext(
    const google::protobuf::RepeatedPtrField<RequestContext>& requests,
    DynamicClassType class_type, DynamicClassContext* class_context) const {
  for (const RequestContext& request : requests) {
    if (MatchesDynamicClass(request, class_type)) {
      *class_context = request.dynamic_class_context();
      return Res();
    }
    if (MatchesTopContacts(request, class_type)) {
      // Clears what the caller's message held, as the instances below are appended. The other
      // branch overwrites the whole message by assignment.
      class_context->Clear();
      class_context->set_class_type(DynamicClassContext::CONTACT_NAME);
      for (const auto& contact : request.top_contacts_context().top_contact()) {
        auto* instance = class_context->add_instance();
        instance->set_value(contact.name());
        instance->set_affinity(contact.affinity());
      }
      return Res();
    }
  }
  return Res(INVALID_PARAMETER, absl::StrCat("No dynamic class context of type ",
                                             static_cast<int>(class_type), " was found."));
}

Res DynamicClassModel::CompileToResourceManager(const std::string& resource_name,
                                                const RecognitionContext& context,
                                                ResourceManager* manager) const {
  DynamicClassContext class_context;
  RETURN_IF_ERROR(
      ExtractClassContext(context.request_context(), params_.class_type(), &class_context));
  // The session resource's name and a dot are the prefix: "ctx" with the default names of APP_NAME
  // gives ctx.APP_NAME_FST and ctx.APP_NAME_SYMS.
  const std::string fst_name = resource_name + "." + params_.output_fst_resource_name();
  const std::string syms_name = resource_name + "." + params_.output_syms_resource_name();
  // Both names are checked before anything is compiled or stored, so a clash on either one leaves
  // the manager unchanged.
  if (manager->HasResource(syms_name) || manager->HasResource(fst_name)) {
    return Res(INVALID_PARAMETER,
               absl::StrCat("One or more of these resources already exists on the ",
                            "resource manager: ", fst_name, ", ", syms_name));
  }
  std::unique_ptr<nlp_fst::StdVectorFst> fst;
  std::unique_ptr<nlp_fst::SymbolTable> symbols;
  RETURN_IF_ERROR(BuildClassFst(class_context, &fst, &symbols));
  // Moved to a pointer of the interface type because AddResourceToManager is instantiated for
  // StdFst, the type under which readers look the resource up.
  std::unique_ptr<nlp_fst::StdFst> stored(std::move(fst));
  RETURN_IF_ERROR((AddResourceToManager<nlp_fst::StdFst, const nlp_fst::StdFst>(
      fst_name, &stored, manager)));
  return AddResourceToManager<nlp_fst::SymbolTable, const nlp_fst::SymbolTable>(
      syms_name, &symbols, manager);
}

Res DynamicClassModel::CompileToDisk(const RecognitionContext& context,
                                     const std::string& output_dir,
                                     const std::string& /*second_path*/) const {
  DynamicClassContext class_context;
  RETURN_IF_ERROR(
      ExtractClassContext(context.request_context(), params_.class_type(), &class_context));
  std::unique_ptr<nlp_fst::StdVectorFst> fst;
  std::unique_ptr<nlp_fst::SymbolTable> symbols;
  RETURN_IF_ERROR(BuildClassFst(class_context, &fst, &symbols));

  const std::string fst_path = JoinPath(output_dir, params_.output_fst_filename());
  const std::string syms_path = JoinPath(output_dir, params_.output_syms_filename());
  // Both products go to temporaries first: the old pair is replaced only
  // when both were written, and a reader that mapped the old FST keeps its
  // file (a rename never changes the bytes of an open inode).
  const std::string fst_temporary = fst_path + ".tmp";
  const std::string syms_temporary = syms_path + ".tmp";
  // The error_code overload keeps remove from throwing. It also lets discard run when the second
  // temporary was not created yet or the first has already been renamed.
  const auto discard = [&]() {
    std::error_code ignored;
    std::filesystem::remove(fst_temporary, ignored);
    std::filesystem::remove(syms_temporary, ignored);
  };
  if (!WriteTemporary(fst_temporary, [&](std::ostream& out) {
        return nlp_fst::StdMMapFst::WriteMirrordata(*fst, out);
      })) {
    discard();
    return Res(FILE_WRITE_ERROR, "failed to write fst to file " + fst_path);
  }
  // The file written next is the FST's own output table, not the separate symbols object, so the
  // FST must carry one.
  CHECK(fst->OutputSymbols() != nullptr)
      << "Check failed: fst.OutputSymbols() != nullptr FST should have output symbols.";
  if (!WriteTemporary(syms_temporary, [&](std::ostream& out) {
        return fst->OutputSymbols()->Write(out);
      })) {
    discard();
    return Res(FILE_WRITE_ERROR, "failed to write symbol table to file " + syms_path);
  }
  std::error_code error;
  // Reached only when both temporaries are complete. If this rename fails, neither old file has
  // been touched and discard removes both temporaries.
  std::filesystem::rename(fst_temporary, fst_path, error);
  if (error) {
    discard();
    return Res(FILE_WRITE_ERROR, "failed to write fst to file " + fst_path);
  }
  std::filesystem::rename(syms_temporary, syms_path, error);
  if (error) {
    discard();
    return Res(FILE_WRITE_ERROR, "failed to write symbol table to file " + syms_path);
  }
  return Res();
}

Res CreateDynamicClassModel(const Params& params, const Dirs& /*dirs*/,
                            const ResourceManager& manager, DynamicClassModel** out) {
  const DynamicClassModelParams& model_params = params.GetExtension(DynamicClassModelParams::id);
  const PronGeneratorInterface* pron_generator = nullptr;
  // The pronunciation generator has no default: if its reference cannot be resolved, creation
  // fails here.
  RETURN_IF_ERROR(manager.GetResource(model_params.pron_generator_ref(), &pron_generator));
  // The order phone, grapheme, word must match refs below and the constructor's arguments, since
  // all three have the same type and a swap would still compile.
  const nlp_fst::SymbolTable* tables[3] = {DefaultSymbols(), DefaultSymbols(), DefaultSymbols()};
  const std::pair<bool, const std::string*> refs[3] = {
      {model_params.has_phone_syms_ref(), &model_params.phone_syms_ref()},
      {model_params.has_grapheme_syms_ref(), &model_params.grapheme_syms_ref()},
      {model_params.has_word_syms_ref(), &model_params.word_syms_ref()}};
  for (int i = 0; i < 3; ++i) {
    // An absent reference keeps the default table, while one that is set but cannot be resolved
    // ends creation with the manager's error.
    if (refs[i].first) RETURN_IF_ERROR(manager.GetResource(*refs[i].second, &tables[i]));
  }
  const DynamicClassPhraseExtractor* extractor = DefaultExtractor();
  if (model_params.has_phrase_extractor_ref()) {
    RETURN_IF_ERROR(manager.GetResource(model_params.phrase_extractor_ref(), &extractor));
  }
  const DynamicClassParams& class_params = model_params.dynamic_class_params();
  // Tested before the allocation, so *out is not written when the class type is refused.
  if (class_params.class_type() == RequestContext_DynamicClassContext::UNKNOWN_DYNAMIC_CLASS) {
    return Res(INVALID_PARAMETER, "Unknown dynamic class type.");
  }
  *out = new DynamicClassModel(pron_generator, tables[0], tables[1], tables[2], extractor,
                               DynamicClassModel::DefaultOutputNames(class_params));
  return Res();
}

DynamicClassModelResourceBuilder::DynamicClassModelResourceBuilder()
    : ResourceBuilderBase("DynamicClassModel",
                          DependentFactory<DynamicClassModel>(&CreateDynamicClassModel)) {}

}  // namespace vesko
