// The error-code rows, one X-macro list per registration block, in the
// order they are registered: X(space, NAME, code, "description").
#ifndef SPEECH_COMMON_ERROR_CODES_DEF_H_
#define SPEECH_COMMON_ERROR_CODES_DEF_H_

// Rows follow each other with nothing in between, so the macro passed as X has to bring its own
// semicolon or braces. The backslash after the last row continues onto the blank line below, which
// ends the list; without that blank line the next #define would be drawn into this macro. All four
// names occur again in block 7 under vesko with other codes: FILE_READ_ERROR is -76502 here and
// -73502 there, so a name identifies an error only together with its space.
#define SPEECH_ERROR_BLOCK_1(X) \
  X(speech, UNEXPECTED_INPUT, -76501, "Unexpected input.") \
  X(speech, FILE_READ_ERROR, -76502, "File Read Error") \
  X(speech, FILE_WRITE_ERROR, -76503, "File Write Error") \
  X(speech, BAD_PROTO_FILE, -76504, "Bad Proto File") \

// A code has to be unique over the whole table, not just in its block, since RegisterErrorCode is
// fatal on a duplicate; a name has to be unique only within its space. INITIALIZATION_ERROR shows
// the difference: it is -77001 in speech_decoder and -73501 in vesko, which gives two constants in
// two namespaces. The speech engine registers this block right after block 1 and the phone
// recognizer after block 8, so the place of these codes in RegistrationOrder depends on the
// library.
#define SPEECH_ERROR_BLOCK_2(X) \
  X(speech_decoder, INITIALIZATION_ERROR, -77001, "initialization error") \
  X(speech_decoder, DECODER_GRAPH_SIZE_EXCEEDED, -77002, "decoder graph size limit exceeded") \

// The phone recognizer registration leaves this block out, while error_codes.h still declares its
// constants. With that registration alone vesko::MISSING_WORD compiles, but Find(-79002) returns
// null and CodeToString gives "-79002". The comma in the NEGATIVE_WEIGHT description does not
// split the macro argument because it is inside a string literal; a bare comma would.
// MISSING_WORD, MISSING_PHONE and NEGATIVE_WEIGHT come again in block 5 under speech, as -708 to
// -710, so a comparison must use the constant of the right space.
#define SPEECH_ERROR_BLOCK_3(X) \
  X(vesko, FILE_IO_ERROR, -79001, "Error loading data from file") \
  X(vesko, MISSING_WORD, -79002, "No word in symboltable") \
  X(vesko, MISSING_PHONE, -79003, "Invalid phone in pron table") \
  X(vesko, OPERATION_NOT_SUPPORTED, -79004, "Operation is not supported") \
  X(vesko, NEGATIVE_WEIGHT, -79005, "Weight shouldn't be negative, setting to zero") \
  X(vesko, NO_PRONUNCIATIONS_FOUND, -79006, "No pronunciations found") \
  X(vesko, UNKNOWN_GRAPHEME, -79007, "Encountered unknown grapheme") \

// Row order is registration order, not numeric order: -81000 comes before -150, and the -850 group
// before -300. Spaces are mixed, with speech rows standing between speech_tts ones, so each row
// names its own. The phone recognizer registration filters this block by number and skips -400 to
// -405, so a new row in that range would be left out there whatever its name: -404 is skipped,
// while -500 passes because it is below -405. JAVASCRIPT_COMPILE_ERROR and
// CYCLIC_SEMANTIC_GRAMMAR_ERROR share one description, so only the name or the code tells them
// apart.
#define SPEECH_ERROR_BLOCK_4(X) \
  X(speech, GENERIC_FAILURE, -1, "Generic failure code (i.e undocumented code).") \
  X(speech, BAD_URL, -2, "Bad formed url") \
  X(speech, FILE_OPEN_FAILURE, -81000, "Failed to open a file.") \
  X(speech, FILE_CLOSE_FAILURE, -81001, "Failed to close a file.") \
  X(speech, FILE_READ_FAILURE, -81002, "Failed to read a file.") \
  X(speech, FILE_WRITE_FAILURE, -81003, "Failed to write to a file.") \
  X(speech, PRON_BAD_LEXICON_ADDITION, -150, "Pron bad lexicon addition") \
  X(speech, PRON_PHONE_TABLE_FAILURE, -151, "Pron phone table failure") \
  X(speech, PRON_FILE_OPEN_FAILURE, -152, "Pron file open failure") \
  X(speech, PRON_WORD_NOT_FOUND, -153, "Pron word not found") \
  X(speech, JAVASCRIPT_COMPILE_ERROR, -200, "SemanticParser error:  Could not compile script.") \
  X(speech, CYCLIC_SEMANTIC_GRAMMAR_ERROR, -201, "SemanticParser error:  Could not compile script.") \
  X(speech, VESKO3_FRONTEND_PIPELINE_NOT_FOUND, -850, "Vesko3 pipeline configuration not found/unreadable.") \
  X(speech, VESKO3_FRONTEND_PIPELINE_INIT_ERROR, -851, "Vesko3 pipeline configuration invalid.") \
  X(speech, VESKO3_FRONTEND_CLUSTER_BREAK_ERROR, -852, "Vesko3 frontend cluster break error") \
  X(speech, VESKO3_FRONTEND_MISSING_SIGFEATURE_STREAM, -853, "Vesko3 frontend missing sigfeature stream") \
  X(speech, VESKO3_FRONTEND_STREAM_CONNECTION_ERROR, -854, "Vesko3 frontend stream connection error") \
  X(speech, VESKO3_FRONTEND_RUN_FAILED, -855, "Failed to run the Vesko3 pipeline.") \
  X(speech, VESKO3_FRONTEND_MISSING_FEATURE_FRAME, -856, "Vesko3 frontend missing feature frame") \
  X(speech, VESKO3_FRONTEND_MISSING_FEATURE_INSERTION_STREAM, -857, "Vesko3 frontend missing feature insertion stream") \
  X(speech, VESKO3_FRONTEND_SELECTING_FROM_ENCODED_AUDIO, -858, "Vesko3 frontend selecting from encoded audio") \
  X(speech, VESKO3_FRONTEND_AUDIO_SEEK_ERROR, -859, "Vesko3 frontend audio seek error") \
  X(speech, VESKO3_FRONTEND_STREAM_NOT_FOUND, -860, "Vesko3 frontend stream not found") \
  X(speech, VESKO3_FRONTEND_NO_FRAME_STACKER_PARAMS, -861, "Vesko3 frontend no frame stacker params") \
  X(speech, RECOGNIZER_CONFIG_ERROR, -300, "Recognizer config error") \
  X(speech, RECOGNIZER_METHOD_NOT_ALLOWED, -301, "Recognizer method not allowed") \
  X(speech, RECOGNIZER_UNSUPPORTED_PARAMETER, -302, "Recognizer unsupported parameter") \
  X(speech, RECOGNIZER_URI_NOT_FOUND, -303, "Recognizer uri not found") \
  X(speech, RECOGNIZER_METHOD_FAILED, -304, "Generic method failure") \
  X(speech, RECOGNIZER_RESOURCES_EXCEEDED, -305, "Recognizer resources exceeded") \
  X(speech, RECOGNIZER_GRAMMAR_LOAD_FAILURE, -307, "Recognizer grammar load failure") \
  X(speech, RECOGNIZER_GRAMMAR_COMPILE_ERROR, -308, "Recognizer grammar compile error") \
  X(speech, RECOGNIZER_ALLOCATION_FAILED, -309, "Recognizer allocation failed") \
  X(speech, SYNTHESIZER_CONFIG_ERROR, -400, "Synthesizer config error") \
  X(speech, SYNTHESIZER_METHOD_NOT_ALLOWED, -401, "Synthesizer method not allowed") \
  X(speech, SYNTHESIZER_UNSUPPORTED_PARAMETER, -402, "Synthesizer unsupported parameter") \
  X(speech, SYNTHESIZER_URI_NOT_FOUND, -403, "Synthesizer uri not found") \
  X(speech, SYNTHESIZER_METHOD_FAILED, -404, "Synthesizer method failed") \
  X(speech, SYNTHESIZER_RESOURCES_EXCEEDED, -405, "Synthesizer resources exceeded") \
  X(speech_tts, MISSING_LEXICAL_ANALYSIS, -500, "Missing lexical analysis") \
  X(speech_tts, MISSING_PHRASAL_ANALYSIS, -501, "Missing phrasal analysis") \
  X(speech_tts, MISSING_PROMINENCE_ANALYSIS, -502, "Missing prominence analysis") \
  X(speech, DECORATOR_SPACING_ERROR, -503, "Decorator spacing error") \
  X(speech, HOTWORD_NORMALIZATION_ERROR, -504, "Unable to remove the hotword phrases from the text.") \
  X(speech, FST_TRANSLITERATION_ERROR, -505, "Fst transliteration error") \
  X(speech_tts, SSML_SPEAK_MISSING_VERSION, -601, "Ssml speak missing version") \
  X(speech_tts, SSML_SPEAK_MISSING_LANG, -602, "Ssml speak missing lang") \
  X(speech_tts, SSML_SAYAS_MISSING_INTERPRET_AS, -603, "Ssml sayas missing interpret as") \
  X(speech_tts, SSML_LEXICON_MISSING_URI, -604, "Ssml lexicon missing uri") \
  X(speech_tts, SSML_META_MISSING_CONTENT, -605, "Ssml meta missing content") \
  X(speech_tts, SSML_META_BOTH_HTTP_EQUIV_NAME, -606, "Ssml meta both http equiv name") \
  X(speech_tts, SSML_META_MISSING_HTTP_EQUIV_NAME, -607, "Ssml meta missing http equiv name") \
  X(speech_tts, SSML_META_NAME_MUST_BE_SEEALSO, -608, "Ssml meta name must be seealso") \
  X(speech_tts, SSML_PHONEME_MISSING_PH, -609, "Ssml phoneme missing ph") \
  X(speech_tts, SSML_PHONEME_UNRECOGNIZED_ALPHABET, -610, "Ssml phoneme unrecognized alphabet") \
  X(speech_tts, SSML_SUB_MISSING_ALIAS, -611, "Ssml sub missing alias") \
  X(speech_tts, SSML_VOICE_MISSING_ATTRIBUTE, -612, "Ssml voice missing attribute") \
  X(speech_tts, SSML_EMPHASIS_INAPPROPRIATE_LEVEL, -613, "Ssml emphasis inappropriate level") \
  X(speech_tts, SSML_BREAK_INAPPROPRIATE_STRENGTH, -614, "Ssml break inappropriate strength") \
  X(speech_tts, SSML_PROSODY_MISSING_ATTRIBUTE, -615, "Ssml prosody missing attribute") \
  X(speech_tts, SSML_PROSODY_ILLEGAL_PITCH_SPECIFICATION, -616, "Ssml prosody illegal pitch specification") \
  X(speech_tts, SSML_PROSODY_ILLEGAL_RANGE_SPECIFICATION, -617, "Ssml prosody illegal range specification") \
  X(speech_tts, SSML_PROSODY_ILLEGAL_RATE_SPECIFICATION, -618, "Ssml prosody illegal rate specification") \
  X(speech_tts, SSML_PROSODY_ILLEGAL_VOLUME_SPECIFICATION, -619, "Ssml prosody illegal volume specification") \
  X(speech_tts, SSML_AUDIO_MISSING_SRC, -620, "Ssml audio missing src") \
  X(speech_tts, SSML_MARK_MISSING_NAME, -621, "Ssml mark missing name") \
  X(speech_tts, SSML_INVALID_ELEMENT, -622, "Invalid element") \
  X(speech_tts, SSML_INVALID_ELEMENT_ORDER, -623, "Ssml invalid element order") \
  X(speech_tts, SSML_INVALID_ELEMENT_ATTRIBUTE, -624, "Ssml invalid element attribute") \
  X(speech_tts, SSML_ERROR_INCORRECT_ENCODING, -625, "Ssml error incorrect encoding") \
  X(speech_tts, SSML_SYNTAX_ERROR, -626, "Ssml syntax error") \

// The codes run from -701 to -714 without a gap. Descriptions are kept exactly as written: the one
// for HLM_CONFIG_ERROR ends in a colon and a space, so RowText, which puts its own colon in front,
// gives "speech::HLM_CONFIG_ERROR (-704): Configuration error: " and a newline. CodeToString
// leaves the description out. A // comment cannot be put on a row, because the backslash joins the
// following rows to the same logical line and they would become part of the comment.
#define SPEECH_ERROR_BLOCK_5(X) \
  X(speech, HLM_READ_ERROR, -701, "Generic load failure.") \
  X(speech, HLM_WRITE_ERROR, -702, "Generic write failure.") \
  X(speech, HLM_NONTERMINAL_NOT_FOUND, -703, "Non terminal not found in wordlist") \
  X(speech, HLM_CONFIG_ERROR, -704, "Configuration error: ") \
  X(speech, PRONTABLE_LOAD_FAILURE, -705, "Failed to load graph dictionary") \
  X(speech, PRONTABLE_OPEN_FAILURE, -706, "Failed to open graph dictionary") \
  X(speech, PRONTABLE_SYNTAX_ERROR, -707, "Syntax error in graph dictionary") \
  X(speech, MISSING_WORD, -708, "No word in symboltable.") \
  X(speech, MISSING_PHONE, -709, "Invalid phone in pron table.") \
  X(speech, NEGATIVE_WEIGHT, -710, "Weight shouldn't be negative, setting to zero.") \
  X(speech, FST_MISMATCH, -711, "FST Mismtach") \
  X(speech, HLM_SYMBOL_ERROR, -712, "Invalid symbol table") \
  X(speech, FST_EMPTY, -713, "FST is empty.") \
  X(speech, INCONSISTENT_PROBABILITY_VECTOR_SIZE, -714, "The probability vector must be either empty or have the same size as the pron vector.") \

// Carries on the low numbers that block 4 begins: -1 and -2 are there, -3 to -40 are here without
// a gap, so a new low code has to be checked against both. Every row is in speech, so its name
// must also differ from the speech names in blocks 1, 4, 5 and 8. A repeated name defines the same
// constant twice in error_codes.h and fails to compile, whereas a repeated number compiles and is
// fatal only at load, when the second row is registered.
#define SPEECH_ERROR_BLOCK_6(X) \
  X(speech, URI_LOAD_FAILURE, -3, "Generic Uri load failure.") \
  X(speech, URI_WRITE_FAILURE, -4, "Generic Uri write failure.") \
  X(speech, SRGS_GRAMMAR_VERSION_ERROR, -5, "Attribute 'version' not defined for element <grammar>.") \
  X(speech, SRGS_GRAMMAR_INVALID_TEXT, -6, "Invalid text in element <grammar>.") \
  X(speech, SRGS_META_MISSING_NAME, -7, "Attribute 'name' not defined for element <meta>.") \
  X(speech, SRGS_META_MISSING_CONTENT, -8, "Attribute 'content' not defined for element <meta>.") \
  X(speech, SRGS_RULE_MISSING_ID, -9, "Attribute 'id' not defined for element <rule>.") \
  X(speech, SRGS_RULE_NOT_DEFINED, -10, "Rule referenced but not defined.") \
  X(speech, SRGS_RULE_SCOPE_INVALID, -11, "Invalid value for attribute 'scope' in element <rule>.") \
  X(speech, SRGS_RULEREF_SPECIAL_INVALID, -12, "Invalid value for attribute 'special' in element <ruleref>.") \
  X(speech, SRGS_RULEREF_URI_INVALID, -13, "Invalid value for attribute 'uri' in element <ruleref>.") \
  X(speech, SRGS_INVALID_ELEMENT, -14, "Invalid element in grammar.") \
  X(speech, SRGS_INVALID_ELEMENT_ORDER, -15, "Element out of order.") \
  X(speech, SRGS_INVALID_ELEMENT_ATTRIBUTE, -16, "Invalid attribute for element in grammar.") \
  X(speech, SRGS_DUPLICATED_RULENAME, -17, "Rule id is not unique.") \
  X(speech, SRGS_DUPLICATED_SPECIAL_RULE, -18, "Duplicating special rule NULL/VOID/GARBAGE not allowed.") \
  X(speech, SRGS_RULE_ID_SPECIAL_INVALID, -19, "Rule id NULL/VOID/GARBAGE not allowed.") \
  X(speech, SRGS_GRAMMAR_MISSING_NAMESPACE, -20, "An XML Grammar must have a namespace.") \
  X(speech, SRGS_GRAMMAR_MISSING_LANGUAGE, -21, "Grammar attribute 'language' missing.") \
  X(speech, SRGS_ERROR_INCORRECT_ENCODING, -22, "Incorrect encoding. Only accepts UTF-8") \
  X(speech, SRGS_RULE_EMPTY, -23, "Rule definition may not be empty") \
  X(speech, SRGS_SYNTAX_ERROR, -24, "Generic syntax error") \
  X(speech, EXT_RULE_MODE_MISMATCH, -25, "Mismatch modes for external rule reference.") \
  X(speech, EXT_RULE_TYPE_MISMATCH, -26, "Mismatch types for external rule reference.") \
  X(speech, LEXICON_MISSING_WORD, -27, "Word not found in output label symbol set") \
  X(speech, LEXICON_MISSING_PRON, -28, "Pronunciation for word not found in lexicon.") \
  X(speech, LEXICON_EMPTY_PRON, -29, "Empty pronunciation.") \
  X(speech, LEXICON_INVALID_PHONEME, -30, "Invalid phoneme in pron.") \
  X(speech, LEXICON_MISSING_PHONEME, -31, "Missing phoneme in lexicon symbol set.") \
  X(speech, FST_INVALID_PROPERTIES, -32, "Fst properties does not match requirements.") \
  X(speech, GENERIC_GRAMMAR_SEMANTIC_ERROR, -33, "Generic GrammarSemanticCompiler error: ") \
  X(speech, INVALID_GRAMMAR_INPUT_TYPE, -34, "Invalid grammar input type - perhaps you forgot to link in the library to support this grammar input type?") \
  X(speech, MALFORMED_GRAMMAR_INPUT, -35, "Malformed Grammar input: ") \
  X(speech, GENERIC_ABNF_COMPILER_FAILURE, -36, "Generic abnf compiler failure: ") \
  X(speech, GENERIC_JAVASCRIPT_COMPILE_FAILURE, -37, "Generic javascript compile failure: ") \
  X(speech, JAVASCRIPT_OUTPUT_ERROR, -38, "Cannot convert javascript output to interpretation: ") \
  X(speech, EMPTY_CONTACTS_ERROR, -39, "No contacts found for user.") \
  X(speech, URI_LOAD_MISS_FAILURE, -40, "Generic Uri load missing element failure.") \

// The jump from -73505 to -73520 is not all free: -73506 belongs to INVARIANT_VIOLATED in
// SPEECH_PHONE_ERROR_ROWS, which the phone recognizer registers right after this block. A row
// added here with that number would load in the speech engine library but be fatal in the phone
// one. Every row is in vesko, so names must not repeat those of block 3 either.
// UNREGISTERED_CLASS, -73550, is the code the alternates builder test expects for a generator name
// that is not registered.
#define SPEECH_ERROR_BLOCK_7(X) \
  X(vesko, INITIALIZATION_ERROR, -73501, "Initialization Error") \
  X(vesko, FILE_READ_ERROR, -73502, "File Read Error") \
  X(vesko, FILE_WRITE_ERROR, -73503, "File Write Error") \
  X(vesko, BAD_PROTO_FILE, -73504, "Bad Proto File") \
  X(vesko, NOT_IMPLEMENTED, -73505, "Not implemented") \
  X(vesko, CREATE_THREAD_FAILED, -73520, "Create Thread Failed") \
  X(vesko, JOIN_THREAD_FAILED, -73521, "Join Thread Failed") \
  X(vesko, THREADPOOL_SCHEDULE_FAILED, -73522, "Threadpool Schedule Failed") \
  X(vesko, THREADPOOL_ALREADY_SHUTDOWN, -73523, "Threadpool already shutdown") \
  X(vesko, INTERRUPTED, -73524, "Thread interrupted") \
  X(vesko, END_OF_STREAM, -73530, "End of Stream") \
  X(vesko, STREAM_BROKEN, -73531, "Stream Broken") \
  X(vesko, STREAM_INVALID_NUM_OBJECTS, -73532, "Invalid Number of Objects") \
  X(vesko, STREAM_INVALID_FRAME_INDEX, -73533, "Invalid Frame Index") \
  X(vesko, STREAM_INVALID_FRAME_DIMENSION, -73534, "Invalid Frame Dimension") \
  X(vesko, STREAM_VALUES_DONT_MATCH, -73535, "Values Don't Match") \
  X(vesko, STREAM_OUT_OF_BOUND_FRAME, -73536, "Out of Bound Frame") \
  X(vesko, STREAM_NOT_CONNECTABLE, -73537, "Stream Not Connectable") \
  X(vesko, STREAM_NOT_FOUND, -73538, "Stream Not Found") \
  X(vesko, DUPLICATE_STREAM, -73539, "Duplicate Stream") \
  X(vesko, BAD_STREAM_NAME, -73540, "Bad Stream Name") \
  X(vesko, UNEXPECTED_INPUT, -73541, "Unexpected Input") \
  X(vesko, GENERIC_STREAM_FAILURE, -73542, "Internal Stream Failure") \
  X(vesko, STREAM_CANCELED, -73543, "Stream Canceled") \
  X(vesko, PULL_REQUEST, -73544, "ResultGenerator Requesting Pull from CombinedResultStream") \
  X(vesko, UNREGISTERED_CLASS, -73550, "Unregistered Class") \
  X(vesko, INVALID_PARAMETER, -73551, "Invalid Parameter") \
  X(vesko, DUPLICATE_RESOURCE, -73552, "Duplicate Resource") \
  X(vesko, RESOURCE_NOT_DEFINED, -73553, "Resource Not Defined") \
  X(vesko, RESOURCE_TYPE_MISMATCH, -73554, "Resource Type Mismatch") \
  X(vesko, CLASS_TYPE_MISMATCH, -73555, "Requested Type Does Not Match Actual Type") \
  X(vesko, BAD_RECO_RESULT, -73560, "Bad data in RecognitionResult") \
  X(vesko, BAD_HYPOTHESIS0, -73561, "Bad data in Hypothesis 0 of RecognitionResult") \
  X(vesko, BAD_ALTERNATES, -73562, "Inconsistent data across alternates in Hypothesis 0") \
  X(vesko, BAD_ALIGNMENTS, -73563, "Inconsistent data across alignments in Hypothesis 0") \
  X(vesko, LOGGING_DISABLED, -73570, "Logging not enabled for request.") \

// The speech engine registers this block last and the phone recognizer third, before blocks 2 and
// 7. Similar names are separate codes: FILE_NOT_FOUND is -76001, while FILE_OPEN_FAILURE in block
// 4 is -81000, so a check for one does not catch the other. A further block needs a line in
// error_codes.h to get its constants and a line in each registration that should know it; with the
// first alone the code compiles, but CodeToString prints it as a bare number.
#define SPEECH_ERROR_BLOCK_8(X) \
  X(speech, FILE_NOT_FOUND, -76001, "File Not Found Error") \
  X(speech, MMAP_READ_ERROR, -76002, "MMAP File Read Error") \

// The row that only the phone recognizer library adds to block 7.
#define SPEECH_PHONE_ERROR_ROWS(X) \
  X(vesko, INVARIANT_VIOLATED, -73506, "Runtime invariant violated") \

#endif  // SPEECH_COMMON_ERROR_CODES_DEF_H_
