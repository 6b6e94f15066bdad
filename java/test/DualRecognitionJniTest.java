import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Dual-pass recognition through the phone recognizer library: audio through
 * the front end and the "RnntEncoderStream" into a "Decoder2Stream" whose
 * decoder graph is KEFO_RNN_FST, a word-piece "DynamicSubWordToWordFst"
 * over the session's augmented word table paired with the RNN-T model of
 * rnnt_tone_files_writer's prediction and joint networks, reading the
 * encoder frames through a "PassThroughScoreCache". One recognizer per
 * expansion strategy (BEST_FIRST, ALL_LABEL_SYNCHRONOUS); each gives partial
 * results, then one final result with the rendered words and their word
 * alignment. A third recognizer has "IncrementalNorm" after the decoder with a
 * "WordGlueNormalizer": its final and partial texts are the words glued
 * together. The base word table names its epsilon "<eps>", which no text
 * shows. A graph whose input labels go past the model's six (a sigma FST of
 * labels 2 to 7) and a sentence_end_model_label of 99 are refused when the
 * session is set up (STATUS_RECOGNITION_ERROR, the native log naming the
 * label and the model's size); the JVM lives on and a good recognizer then
 * still recognizes. Arguments: the phone library and the directory of the
 * files; SPEECH_ANDROID_LOG_FILE names the native log.
 */
public class DualRecognitionJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static String pipeline(String strategy, boolean normalized) {
    return pipeline(strategy, normalized, "graph", "");
  }

  /**
   * The pipeline with the decoder graph named `graph` ("graph", the word-piece
   * FST, or "sigma", a sigma FST of labels 2 to 7) and `dual` added to the
   * DualSearchParams.
   */
  static String pipeline(String strategy, boolean normalized, String graph, String dual) {
    String decoder = normalized ? "decoder" : "recognition_events";
    String norm = !normalized ? ""
        : "stream { name: \"recognition_events\" classname: \"IncrementalNorm\" params {"
            + " [vesko.IncrementalNormParams.id] { normalizer_ref: \"glue\" symbol_table_ref: \"words\""
            + " alternates_config { generator_config { name: \"NbestAlternatesGenerator\" } } } } }\n"
            + "connect { from: \"decoder\" to: \"recognition_events\" }\n";
    return "resource { name: \"glue\" classname: \"WordGlueNormalizer\" }\n"
        + "resource { name: \"sigma\" classname: \"SigmaFst\""
        + " params { [vesko.SigmaFstParams.id] { num_labels: 6 first_label: 1 } } }\n"
        + "resource { name: \"encoder\" classname: \"NeuralNetworkResource\""
        + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"encoder.kefo\" } } }\n"
        + "resource { name: \"prediction\" classname: \"NeuralNetworkResource\""
        + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"prediction.kefo\" } } }\n"
        + "resource { name: \"joint\" classname: \"NeuralNetworkResource\""
        + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"joint.kefo\" } } }\n"
        + "resource { name: \"norm\" classname: \"MeanStdDev\""
        + " params { [vesko.ProtoParams.id] { filename: \"mean_std_dev.txt\" } } }\n"
        + "resource { name: \"pieces\" classname: \"SymbolTable\""
        + " params { [vesko.SymbolTableParams.id] { filename: \"pieces.txt\" } } }\n"
        + "resource { name: \"base_words\" classname: \"SymbolTable\""
        + " params { [vesko.SymbolTableParams.id] { filename: \"dual_base_words.txt\" } } }\n"
        + "session_resource { name: \"score_cache\" classname: \"PassThroughScoreCache\""
        + " params { [vesko.PassThroughScoreCacheParams.id] { } } }\n"
        + "session_resource { name: \"words\" classname: \"AugmentedSymbolTable\""
        + " params { [vesko.AugmentedSymbolTableParams.id] { symbol_table_ref: \"base_words\" } } }\n"
        + "session_resource { name: \"graph\" classname: \"DynamicSubWordToWordFst\""
        + " params { [vesko.SubWordToWordFstParams.id] { subword_symbols_ref: \"pieces\""
        + " word_symbols_ref: \"words\" word_piece_model: true sequence_end: \"<s>\" max_word_length: 20 } } }\n"
        + "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
        + "stream { name: \"framer\" classname: \"Framer\" params { [vesko.FramerParams.id] {"
        + " frame_size_ms: 25 frame_step_ms: 10 } } }\n"
        + "stream { name: \"window\" classname: \"Window\" params { [vesko.WindowParams.id] {"
        + " window_size_ms: 25 preemphasis: 0 window_type: BLACKMAN } } }\n"
        + "stream { name: \"fft\" classname: \"Fft\" params { [vesko.FftParams.id] {"
        + " input_length_ms: 25 } } }\n"
        + "stream { name: \"filter_bank\" classname: \"FilterBank\" params {"
        + " [vesko.FftParams.id] { input_length_ms: 25 }"
        + " [vesko.FilterBankParams.id] { channel_count: 16 lower_band_limit: 125"
        + " upper_band_limit: 3800 output_transform: OUTPUT_LOG } } }\n"
        + "stream { name: \"encoder\" classname: \"RnntEncoderStream\" params {"
        + " [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: \"encoder\""
        + " input_mean_std_dev_ref: \"norm\" } } }\n"
        + "stream { name: \"" + decoder + "\" classname: \"Decoder2Stream\""
        + " params { [vesko.DecoderParams.id] {"
        + " score_cache_ref: \"score_cache\" symbol_table_ref: \"words\" partial_interval_ms: 50"
        + (normalized ? " output_word_lattice: true" : "")
        + " [vesko.FstDecoderParams.id] { decoder_fst_ref: \"" + graph + "\" decoder_graph_type: KEFO_RNN_FST"
        + " search_params { score_type: FLOAT expand_decoder_graph: false response: WORD_LATTICE"
        + " local_beam: 8 max_arcs: 40"
        + " [speech_decoder.DualSearchParams.id] { max_model_cost: 8 max_relative_expansion_cost: 6 strategy: " + strategy
        + " sentence_end_ilabel: 1 max_labels: 6 " + dual + " } } }"
        + " [speech_decoder.KefoRnnFstDecoderParams.id] { sos_id: 1"
        + " [speech_decoder.KefoRnntModelParams.id] { decoder_network_ref: \"prediction\""
        + " joint_network_ref: \"joint\" } } } } }\n"
        + "connect { from: \"input\" to: \"framer\" }\n"
        + "connect { from: \"framer\" to: \"window\" }\n"
        + "connect { from: \"window\" to: \"fft\" }\n"
        + "connect { from: \"fft\" to: \"filter_bank\" }\n"
        + "connect { from: \"filter_bank\" to: \"encoder\" }\n"
        + "connect { from: \"encoder\" to: \"" + decoder + "\" }\n"
        + norm;
  }

  /** What Java received of one session. */
  static class Run {
    String text;  // the final result's top text, or null
    Hypothesis top;
    final List<String> partials = new ArrayList<>();  // distinct partial texts, parts joined
  }

  /** Checks the session's events: the top text is `text`, its word alignment `words`. */
  static Run session(PcmRecognizer r, String name, byte[] audio, String text, String words)
      throws Exception {
    Run run = new Run();
    r.reset(audio);
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, name + ": run status " + result.getStatus());
    List<RecognitionEvent> events = r.copyEvents();
    List<String> parseErrors = r.copyParseErrors();
    check(parseErrors.isEmpty(), name + ": every event parses " + parseErrors);
    int partials = 0;
    int results = 0;
    for (RecognitionEvent e : events) {
      if (e.hasPartialResult() && !e.hasResult()) {
        partials++;
        StringBuilder joined = new StringBuilder();
        for (var part : e.getPartialResult().getPartList()) joined.append(part.getText());
        String partial = joined.toString();
        if (run.partials.isEmpty() || !run.partials.get(run.partials.size() - 1).equals(partial)) {
          run.partials.add(partial);
        }
      }
      if (e.hasResult()) results++;
    }
    System.out.println(name + ": " + events.size() + " events, " + partials + " partial, texts "
        + run.partials);
    check(partials > 0, name + ": partial results");
    // The word table names its epsilon "<eps>": it never shows in a text.
    check(run.partials.stream().noneMatch(p -> p.contains("<eps>")),
        name + ": no partial text shows the table's epsilon " + run.partials);
    check(results == 1, name + ": one final result (" + results + ")");
    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    if (last == null || !last.hasResult() || last.getResult().getHypothesisCount() == 0) {
      check(false, name + ": the final event comes last with a hypothesis");
      return run;
    }
    Hypothesis top = last.getResult().getHypothesis(0);
    run.top = top;
    check(text.equals(top.getText()), name + ": text \"" + text + "\" (got \"" + top.getText() + "\")");
    // The word alignment: the words in order over consecutive frame spans.
    List<String> aligned = new ArrayList<>();
    long end = 0;
    boolean ordered = true;
    for (var segment : top.getWordAlign().getSegmentList()) {
      aligned.add(segment.getOlabelStr());
      ordered &= segment.getStart() >= end && segment.getEnd() > segment.getStart();
      end = segment.getEnd();
    }
    check(String.join(" ", aligned).equals(words) && ordered,
        name + ": word alignment " + aligned + " in order");
    run.text = top.getText();
    return run;
  }

  /** The labels the RNN-T model lacks, each refused when its session is set up. */
  static final String[][] REFUSALS = {
    {"sigma FST of labels 2 to 7", "sigma", "",
     "the decoder graph's input labels reach 7, which is not a label of the model: it has 6"
         + " labels (0 to 5)"},
    {"sentence_end_model_label 99", "graph", "sentence_end_model_label: 99",
     "sentence_end_model_label 99 is not a label of the model: it has 6 labels (0 to 5)"},
  };

  /**
   * Each refused session ends with STATUS_RECOGNITION_ERROR, and the native
   * log (the file SPEECH_ANDROID_LOG_FILE names) says why; a good recognizer
   * on the same manager then still recognizes.
   */
  static void refusals(Path dir, ResourceManager rm) throws Exception {
    String logFile = System.getenv("SPEECH_ANDROID_LOG_FILE");
    check(logFile != null, "SPEECH_ANDROID_LOG_FILE is set");
    if (logFile == null) return;
    Path log = Path.of(logFile);
    long logStart = Files.exists(log) ? Files.size(log) : 0;
    for (String[] refusal : REFUSALS) {
      Path file = dir.resolve("dual_pipeline_refused.txt");
      Files.write(file,
          pipeline("BEST_FIRST", false, refusal[1], refusal[2]).getBytes(StandardCharsets.UTF_8));
      PcmRecognizer r = new PcmRecognizer(640);
      check(r.initFromFile(rm, file.toString()) == 0, refusal[0] + ": recognizer");
      for (int attempt = 1; attempt <= 2; ++attempt) {
        r.reset(Files.readAllBytes(dir.resolve("first.pcm")));
        byte[] params =
            RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
        StatusCode status = NativeRecognitionResult.parseFrom(r.run(params)).getStatus();
        check(status == StatusCode.STATUS_RECOGNITION_ERROR,
            refusal[0] + ": session " + attempt + " ends with STATUS_RECOGNITION_ERROR ("
                + status + ")");
      }
      r.delete();
      file.toFile().delete();
    }
    byte[] all = Files.readAllBytes(log);
    String logged = new String(all, (int) Math.min(logStart, all.length),
        all.length - (int) Math.min(logStart, all.length), StandardCharsets.UTF_8);
    for (String[] refusal : REFUSALS) {
      check(logged.contains(refusal[3]), refusal[0] + ": the log says \"" + refusal[3] + "\"");
    }
    Path file = dir.resolve("dual_pipeline_after_refusals.txt");
    Files.write(file, pipeline("BEST_FIRST", false).getBytes(StandardCharsets.UTF_8));
    PcmRecognizer r = new PcmRecognizer(640);
    check(r.initFromFile(rm, file.toString()) == 0, "after the refusals: recognizer");
    session(r, "after the refusals", Files.readAllBytes(dir.resolve("first.pcm")), "hello world",
        "hello world");
    r.delete();
    file.toFile().delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path dir = Path.of(args[1]);
    Files.write(dir.resolve("dual_base_words.txt"), "<eps>\t0\n".getBytes(StandardCharsets.UTF_8));
    ResourceManager rm = null;
    List<Run> got = new ArrayList<>();
    for (String strategy : new String[] {"BEST_FIRST", "ALL_LABEL_SYNCHRONOUS"}) {
      Path file = dir.resolve("dual_pipeline_" + strategy + ".txt");
      Files.write(file, pipeline(strategy, false).getBytes(StandardCharsets.UTF_8));
      if (rm == null) {
        rm = new ResourceManager();
        check(rm.initFromFile(file.toString(), new String[] {dir.toString()}), "resource manager");
      }
      PcmRecognizer r = new PcmRecognizer(640);
      check(r.initFromFile(rm, file.toString()) == 0, strategy + ": recognizer");
      got.add(session(r, strategy, Files.readAllBytes(dir.resolve("first.pcm")), "hello world",
          "hello world"));
      r.delete();
      file.toFile().delete();
    }
    check(got.get(0).text != null && got.get(0).text.equals(got.get(1).text),
        "both strategies give the same words");

    // "IncrementalNorm" after the decoder, with a word-glue normalizer.
    Path file = dir.resolve("dual_pipeline_normalized.txt");
    Files.write(file, pipeline("BEST_FIRST", true).getBytes(StandardCharsets.UTF_8));
    PcmRecognizer r = new PcmRecognizer(640);
    check(r.initFromFile(rm, file.toString()) == 0, "normalized: recognizer");
    Run glued = session(r, "normalized", Files.readAllBytes(dir.resolve("first.pcm")),
        "helloworld", "hello world");
    r.delete();
    if (glued.top != null) {
      check(glued.top.getPrenormText().equals("hello world"),
          "normalized: prenormalization text \"" + glued.top.getPrenormText() + "\"");
      List<String> normalizedWords = new ArrayList<>();
      for (var segment : glued.top.getNormalizedWordAlign().getSegmentList()) {
        normalizedWords.add(segment.getOlabelStr());
      }
      check(normalizedWords.equals(List.of("helloworld")),
          "normalized: normalized word alignment " + normalizedWords);
    }
    // The partial results are those of the plain run, their words glued.
    // Each partial text of the plain run is a start of the final words (an
    // epsilon shown as a word once made one look longer).
    List<String> expected = new ArrayList<>();
    boolean prefixes = !got.get(0).partials.isEmpty();
    for (String partial : got.get(0).partials) {
      prefixes &= !partial.trim().isEmpty() && "hello world".startsWith(partial.trim());
      expected.add(partial.replace(" ", ""));
    }
    check(prefixes, "plain: every partial text starts the final words " + got.get(0).partials);
    check(glued.partials.equals(expected),
        "normalized: partial texts " + glued.partials + " glued (" + expected + ")");
    file.toFile().delete();
    refusals(dir, rm);
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
