import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The example files of a Markdown document, so that a test loads exactly
 * what the document shows. An example is the fenced block that follows a
 * line {@code <!-- example NAME -->}: a block fenced as {@code ```hex} is an
 * {@code xxd} dump (what {@code xxd -r} turns back into the file), any other
 * block is the file's text, each line ending in a newline. NAME is the file
 * name the example is written under, so one example can name another.
 */
final class DocExamples {
  private static final String MARK = "<!-- example ";
  private final Map<String, byte[]> examples = new LinkedHashMap<>();

  private DocExamples() {}

  /** Reads every example of the document; throws on a malformed one. */
  static DocExamples read(Path doc) throws IOException {
    DocExamples d = new DocExamples();
    List<String> lines = Files.readAllLines(doc, StandardCharsets.UTF_8);
    for (int i = 0; i < lines.size(); ++i) {
      String mark = lines.get(i).trim();
      if (!mark.startsWith(MARK) || !mark.endsWith("-->")) continue;
      String name = mark.substring(MARK.length(), mark.length() - 3).trim();
      int open = i + 1;
      if (open >= lines.size() || !lines.get(open).trim().startsWith("```")) {
        throw new IOException(doc + ":" + (i + 1) + ": example " + name
            + " is not followed by a fenced block");
      }
      String fence = lines.get(open).trim();
      boolean hex = fence.substring(3).trim().equals("hex");
      List<String> body = new ArrayList<>();
      int close = open + 1;
      while (close < lines.size() && !lines.get(close).trim().equals("```")) {
        body.add(lines.get(close++));
      }
      if (close == lines.size()) {
        throw new IOException(doc + ":" + (open + 1) + ": example " + name + " is not closed");
      }
      if (d.examples.containsKey(name)) {
        throw new IOException(doc + ":" + (i + 1) + ": example " + name + " appears twice");
      }
      d.examples.put(name, hex ? unhex(doc, open + 2, body) : text(body));
      i = close;
    }
    return d;
  }

  /** The example's bytes; throws when the document has no such example. */
  byte[] get(String name) {
    byte[] bytes = examples.get(name);
    if (bytes == null) throw new IllegalArgumentException("the document has no example " + name);
    return bytes;
  }

  /** The examples' names, in document order. */
  List<String> names() {
    return new ArrayList<>(examples.keySet());
  }

  /** Writes every example into dir under its name; returns dir. */
  Path writeAll(Path dir) throws IOException {
    Files.createDirectories(dir);
    for (Map.Entry<String, byte[]> e : examples.entrySet()) {
      Files.write(dir.resolve(e.getKey()), e.getValue());
    }
    return dir;
  }

  private static byte[] text(List<String> body) {
    StringBuilder s = new StringBuilder();
    for (String line : body) s.append(line).append('\n');
    return s.toString().getBytes(StandardCharsets.UTF_8);
  }

  // xxd's layout: "OFFSET: HEX HEX ...  ASCII", the hex groups ending at the
  // first double space. Offsets must follow each other, as xxd writes them.
  private static byte[] unhex(Path doc, int firstLine, List<String> body) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (int n = 0; n < body.size(); ++n) {
      String line = body.get(n).trim();
      if (line.isEmpty()) continue;
      String where = doc + ":" + (firstLine + n);
      int colon = line.indexOf(": ");
      if (colon < 0) throw new IOException(where + ": not an xxd line: " + line);
      long offset;
      try {
        offset = Long.parseLong(line.substring(0, colon), 16);
      } catch (NumberFormatException e) {
        throw new IOException(where + ": bad offset: " + line);
      }
      if (offset != out.size()) {
        throw new IOException(where + ": offset " + offset + " where " + out.size() + " was next");
      }
      String rest = line.substring(colon + 2);
      int end = rest.indexOf("  ");
      String digits = (end < 0 ? rest : rest.substring(0, end)).replace(" ", "");
      if (digits.length() % 2 != 0) throw new IOException(where + ": odd hex digits");
      for (int k = 0; k < digits.length(); k += 2) {
        int hi = Character.digit(digits.charAt(k), 16), lo = Character.digit(digits.charAt(k + 1), 16);
        if (hi < 0 || lo < 0) throw new IOException(where + ": not hex: " + digits);
        out.write(hi * 16 + lo);
      }
    }
    return out.toByteArray();
  }
}
