import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Reads serialized recognition events by their wire format alone, for JVM
 * tests whose library's messages differ from the generated Java classes:
 * the event type, status, final text and partial text.
 */
final class RecognitionEventWire {
  private RecognitionEventWire() {}

  /** The fields of one serialized message: field number and value (Long or byte[]). */
  static List<Object[]> fields(byte[] bytes) {
    List<Object[]> out = new ArrayList<>();
    int i = 0;
    while (i < bytes.length) {
      long key = 0;
      int shift = 0;
      int b;
      do {
        b = bytes[i++] & 0xff;
        key |= (long) (b & 0x7f) << shift;
        shift += 7;
      } while ((b & 0x80) != 0);
      int wire = (int) (key & 7);
      int number = (int) (key >>> 3);
      if (wire == 0) {
        long value = 0;
        shift = 0;
        do {
          b = bytes[i++] & 0xff;
          value |= (long) (b & 0x7f) << shift;
          shift += 7;
        } while ((b & 0x80) != 0);
        out.add(new Object[] {number, value});
      } else if (wire == 2) {
        long length = 0;
        shift = 0;
        do {
          b = bytes[i++] & 0xff;
          length |= (long) (b & 0x7f) << shift;
          shift += 7;
        } while ((b & 0x80) != 0);
        byte[] value = new byte[(int) length];
        System.arraycopy(bytes, i, value, 0, (int) length);
        i += (int) length;
        out.add(new Object[] {number, value});
      } else if (wire == 1) {
        i += 8;
      } else if (wire == 5) {
        i += 4;
      } else {
        throw new IllegalArgumentException("unexpected wire type " + wire);
      }
    }
    return out;
  }

  /** The first text (field 1) of the repeated sub-messages `number` of bytes. */
  static String firstText(byte[] bytes, int number) {
    for (Object[] f : fields(bytes)) {
      if ((int) f[0] == number && f[1] instanceof byte[]) {
        for (Object[] g : fields((byte[]) f[1])) {
          if ((int) g[0] == 1 && g[1] instanceof byte[]) {
            return new String((byte[]) g[1], StandardCharsets.UTF_8);
          }
        }
        return "";
      }
    }
    return null;
  }

  /** A RecognitionEvent: its type, status, final text and partial text (null when absent). */
  static final class Event {
    long type = 0;
    long status = 0;
    String result;
    String partial;

    @Override
    public String toString() {
      return type + "/" + status + (result != null ? " result=" + result : "")
          + (partial != null ? " partial=" + partial : "");
    }
  }

  static Event parse(byte[] bytes) {
    Event e = new Event();
    for (Object[] f : fields(bytes)) {
      int number = (int) f[0];
      if (number == 1) e.type = (Long) f[1];
      if (number == 2) e.status = (Long) f[1];
      if (number == 3) e.result = firstText((byte[]) f[1], 3);
      if (number == 4) {
        StringBuilder text = new StringBuilder();
        for (Object[] g : fields((byte[]) f[1])) {
          if ((int) g[0] != 1) continue;
          for (Object[] h : fields((byte[]) g[1])) {
            if ((int) h[0] == 1) text.append(new String((byte[]) h[1], StandardCharsets.UTF_8));
          }
        }
        e.partial = text.toString();
      }
    }
    return e;
  }
}
