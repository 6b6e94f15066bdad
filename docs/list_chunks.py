#!/usr/bin/env python3
"""Lists the chunks of a chunk-container file (formats.md, "The chunk container").

    python3 docs/list_chunks.py FILE

One line per chunk: its name, its data size and the form its data takes.
The forms it tells apart:

  scalar            1, 2, 4 or 8 bytes: uint8, int16, int32 (with the float32
                    reading when the integer is large) or int64
  string            int32 length L, L bytes, a NUL
  1-D array         int32 count, 12 zero bytes, the elements (their width is
                    the data size over the count)
  2-D array         int32 rows and cols, 8 zero bytes, the elements
  list of arrays    int32 count, then each entry's size and the entry
  nested container  listed indented below its chunk
  opaque bytes      data of none of these forms, and a byte array whose
                    contents it cannot read (a marisa trie image, an
                    n-gram image): it says so rather than guess

A container of a kind the tree writes (an acoustic model, an HMM list, a
memory-mapped FST or symbol table, an FST-set file, a LOUDS LM, ...) is
named on the line of its chunk, or first for the file, and its chunks that
kind's readers know get their meaning after a colon. Reads only. When a
chunk does not fit the layout (a truncated file, a size past the end, a bad
name, padding that is not zero) it lists the chunks before it, then names
that chunk, its offset and what is wrong, and exits with status 1; a file
whose first chunk has no readable name is not a chunk container. A
container of a known kind without a chunk that the kind needs (a file cut
between two chunks) is listed, then the missing chunks are named, with
status 1.
"""
import re
import signal
import struct
import sys

# Kinds of container, told by the chunks they must hold, with the meaning
# of each chunk their readers know. "<i>" in a name stands for a number.
KINDS = [
    ("GMM acoustic model", {"gauss_model_"}, {
        "gauss_model_": "the Gaussian table",
        "hmm_list_": "the HMM list",
        "lintrans_": "the linear transform",
        "qparams_": "quantisation bit widths",
        "qfactors_": "quantisation scales and offsets, per dimension",
        "gauss_selection_model_": "the Gaussian-selection centroid table",
        "gauss_selection_map_": "the (state, component) pairs of each centroid",
    }),
    ("Gaussian table", {"vecdim_", "num_mix_comps_"}, {
        "num_states_": "number of states",
        "model_status_": "model status (1: precisions)",
        "model_order_": "model order",
        "vecdim_": "feature dimension D",
        "covariance_type_": "covariance type (1: diagonal)",
        "covsize_": "covariance size per component",
        "num_mix_comps_": "number of components",
        "feature_type_": "feature type",
        "mixsize_": "components per state",
        "mix_offset_": "first component of each state",
        "weights_": "component weights",
        "means_": "means, D per component",
        "covprec_": "precisions",
        "gauss_const_": "component constants",
    }),
    ("quantisation bit widths", {"mean_bits", "prec_bits"}, {
        "mean_bits": "bits of a mean",
        "prec_bits": "bits of a precision",
        "mahal_bits": "bits of a distance",
        "mahal_frac_bits": "fraction bits of a distance",
    }),
    ("quantisation factors", {"mean_scale_bits"}, {
        "mean_scale_bits": "mean scale bits per dimension",
        "prec_scale_bits": "precision scale bits per dimension",
        "mean_offset": "mean offset per dimension",
    }),
    ("Gaussian-selection map", {"data_"}, {
        "data_": "(state, component) pairs per centroid",
    }),
    ("HMM list", {"sizes_", "states_"}, {
        "sizes_": "number of states of each HMM",
        "states_": "the acoustic-state labels of all HMMs, in HMM order",
    }),
    ("linear transform", {"base_dim_", "A_"}, {
        "base_dim_": "base dimension",
        "left_win_": "left window",
        "right_win_": "right window",
        "source_dim_": "source dimension",
        "project_dim_": "projected dimension",
        "num_states_": "number of states",
        "A_": "one matrix per regression class",
        "b_": "one offset vector per regression class",
        "log_determinants_": "log determinant per regression class",
        "regression_class_map_": "regression class of each state",
    }),
    ("memory-mapped FST", {"mfv_"}, {
        "mfv_": "format version",
        "p_": "property bits",
        "i_": "the compactor's configuration",
        "0_": "start state (-1: none)",
        "s_": "N + 1 offsets into c_, state s owning c_[s_[s]] to c_[s_[s + 1]]",
        "c_": "the elements: each state's final weight if final, then its arcs",
    }),
    ("FST-set file", {"v_", "n_"}, {
        "v_": "version",
        "n_": "number of images",
        "name_<i>": "name of image <i>",
        "f_<i>": "image <i>",
    }),
    ("marisa symbol table", {"mst_"}, {
        "mst_": "version",
        "e_": "the symbol of key 0",
        "t_": "the marisa trie image, id k - 1 being key k",
    }),
    ("memory-mapped symbol table", {"mstv_"}, {
        "mstv_": "version",
        "i_": "N + 1 offsets into s_",
        "s_": "the symbols of keys 0 to N - 1, back to back",
    }),
    ("LOUDS LM", {"mllv_"}, {
        "mllv_": "version",
        "os_": "start label",
        "of_": "final label",
        "oc_": "closure (0 or 1)",
        "oo_": "optional start (0 or 1)",
        "sw_": "weight scale",
        "d_": "the n-gram image",
    }),
]

# The chunks a kind may lack; it needs every other one it names (but those
# with "<i>").
OPTIONAL = {
    "GMM acoustic model": {"hmm_list_", "lintrans_", "qparams_", "qfactors_",
                           "gauss_selection_model_", "gauss_selection_map_"},
    "linear transform": {"regression_class_map_"},
    "LOUDS LM": {"sw_"},
}

# Chunks whose data is bytes that this script cannot read further.
OPAQUE = {("marisa symbol table", "t_"), ("LOUDS LM", "d_")}
# Chunks whose 4 bytes are a float32, and bit sets shown in hexadecimal.
FLOATS = {("LOUDS LM", "sw_")}
HEX = {("memory-mapped FST", "p_")}


class BadChunk(Exception):
    """A chunk that does not fit the layout: its name, offset and fault."""

    def __init__(self, name, offset, what, in_header=False):
        super().__init__(what)
        self.name, self.offset, self.what = name, offset, what
        # A bad name or padding: at offset 0, the file is no container at all.
        self.in_header = in_header


def parse(data, base=0):
    """The (name, offset, data) chunks of a container, in order.

    Raises BadChunk, carrying the chunks read before it as .chunks, at the
    first chunk that does not fit; offsets count from base.
    """
    chunks, at = [], 0
    seen = set()
    while at < len(data):
        start = at
        end = data.find(b"\0", at)
        if end < 0:
            fault = BadChunk(_printable(data[at:at + 32]), base + start,
                             "the name has no NUL before the end of the file", True)
        elif end == at:
            fault = BadChunk("", base + start, "empty name", True)
        else:
            raw = data[at:end]
            name = _printable(raw)
            fault = None
            if not all(32 <= b < 127 for b in raw):
                fault = BadChunk(name, base + start, "the name is not printable ASCII", True)
            elif name in seen:
                fault = BadChunk(name, base + start, "a second chunk of this name")
        if fault is None:
            at = (end + 1 + 3) // 4 * 4
            if at + 4 > len(data):
                fault = BadChunk(name, base + start,
                                 f"the size field at offset {base + at} runs past the end "
                                 f"of the file ({len(data)} bytes)")
            elif any(data[end + 1:at]):
                fault = BadChunk(name, base + start, "non-zero padding after the name", True)
        if fault is None:
            (size,) = struct.unpack_from("<i", data, at)
            data_at = (at + 4 + 15) // 16 * 16
            if size < 0:
                fault = BadChunk(name, base + start, f"negative size {size}")
            elif any(data[at + 4:data_at]):
                fault = BadChunk(name, base + start, "non-zero padding after the size", True)
            elif data_at + size > len(data):
                fault = BadChunk(name, base + start,
                                 f"its {size} bytes of data at offset {base + data_at} run past "
                                 f"the end of the file ({len(data) - min(data_at, len(data))} "
                                 "bytes left)")
        if fault is not None:
            fault.chunks = chunks
            raise fault
        seen.add(name)
        chunks.append((name, base + data_at, data[data_at:data_at + size]))
        at = (data_at + size + 15) // 16 * 16
        if any(data[data_at + size:at]):
            fault = BadChunk(name, base + start, "non-zero padding after the data")
            fault.chunks = chunks[:-1]
            raise fault
        if at > len(data):
            # The writers pad the last chunk too: the file was cut there.
            fault = BadChunk(name, base + start,
                             f"the file ends {at - len(data)} bytes into the padding after "
                             "the data")
            fault.chunks = chunks
            raise fault
    return chunks


def _bytes(n):
    return f"{n} byte" if n == 1 else f"{n} bytes"


def _printable(raw):
    return "".join(chr(b) if 32 <= b < 127 else f"\\x{b:02x}" for b in raw)


def container(payload, base):
    """The chunks of payload when all of it is a container, else None."""
    if len(payload) < 16 or len(payload) % 16 != 0:
        return None
    try:
        chunks = parse(payload, base)
    except BadChunk:
        return None
    return chunks or None


def kind_of(chunks):
    """The kind of container the chunks make, or None: one that has all the
    kind's marker chunks, else one of them and no chunk the kind does not
    know (a container that lacks some, see missing)."""
    names = {name for name, _, _ in chunks}
    for kind, markers, _ in KINDS:
        if markers <= names:
            return kind
    for kind, markers, _ in KINDS:
        if markers & names and all(meaning(kind, n) for n in names):
            return kind
    return None


def missing(kind, chunks):
    """The chunks a container of kind needs that chunks lack, in order."""
    names = {name for name, _, _ in chunks}
    for k, _, known in KINDS:
        if k == kind:
            return [n for n in known
                    if "<i>" not in n and n not in names and n not in OPTIONAL.get(kind, ())]
    return []


def meaning(kind, name):
    for k, _, names in KINDS:
        if k != kind:
            continue
        if name in names:
            return names[name]
        for pattern, text in names.items():
            if "<i>" in pattern:
                m = re.fullmatch(re.escape(pattern).replace("<i>", r"(\d+)"), name)
                if m:
                    return text.replace("<i>", m.group(1))
    return None


def array(payload):
    """The description of a 1-D or 2-D array payload, else None."""
    n = len(payload)
    if n < 16 or payload[8:16] != bytes(8):
        return None
    first, second = struct.unpack_from("<ii", payload)
    rest = n - 16
    if first < 0 or second < 0:
        return None
    if second == 0:
        if first == 0:
            return "empty array" if rest == 0 else None
        if rest % first != 0:
            return None
        width = rest // first
        if width == 1:
            return f"1-D array of {_bytes(first)}"
        if width in (2, 4, 8, 12, 16):
            return f"1-D array of {first} elements of {width} bytes"
        return None
    cells = first * second
    if cells == 0 or rest == 0:
        return f"2-D array of {first} x {second}" if cells == 0 and rest == 0 else None
    if rest % cells == 0 and rest // cells in (1, 2, 4, 8):
        return f"2-D array of {first} x {second} elements of {rest // cells} bytes"
    return None


def array_list(payload):
    """The description of a list-of-arrays payload, else None."""
    n = len(payload)
    if n < 4:
        return None
    (count,) = struct.unpack_from("<i", payload)
    if count <= 0 or count > (n - 4) // 20:
        return None
    at, entries = 4, []
    for _ in range(count):
        if at + 4 > n:
            return None
        (size,) = struct.unpack_from("<i", payload, at)
        at = (at + 4 + 15) // 16 * 16
        if size < 16 or at + size > n:
            return None
        what = array(payload[at:at + size])
        if what is None:
            return None
        entries.append(what)
        at = (at + size + 3) // 4 * 4
    if at != n:
        return None
    if all(e == entries[0] for e in entries):
        return f"list of {count} arrays, each a {entries[0]}"
    return f"list of {count} arrays: " + "; ".join(entries)


def describe(payload, kind, name):
    """The form of a chunk's data; what its kind's readers take it for."""
    n = len(payload)
    if n == 1:
        return f"uint8 {payload[0]}"
    if n == 2:
        return f"int16 {struct.unpack('<h', payload)[0]}"
    if n == 4:
        (i,) = struct.unpack("<i", payload)
        (f,) = struct.unpack("<f", payload)
        if (kind, name) in FLOATS:
            return f"float32 {f:g}"
        # Small integers are counts and flags; anything larger may be a float.
        return f"int32 {i}" if abs(i) < 1 << 24 else f"int32 {i} or float32 {f:g}"
    if n == 8:
        (i,) = struct.unpack("<q", payload)
        return f"int64 {i:#x}" if (kind, name) in HEX else f"int64 {i}"
    if n >= 5:
        (length,) = struct.unpack_from("<i", payload)
        if n == 4 + length + 1 and payload[-1] == 0:
            return "string " + repr(payload[4:4 + length].decode("utf-8", "replace"))
    what = array_list(payload) or array(payload)
    if what is None:
        return "opaque bytes"
    if (kind, name) in OPAQUE:
        what += ", opaque"
    return what


def show(chunks, kind, depth):
    for name, offset, payload in chunks:
        inner = container(payload, offset)
        if inner is not None:
            inner_kind = kind_of(inner)
            what = "nested container" + (f" ({inner_kind})" if inner_kind else "")
        else:
            what = describe(payload, kind, name)
        known = meaning(kind, name)
        print("  " * depth + f"{name}: {_bytes(len(payload))}, {what}"
              + (f": {known}" if known else ""))
        if inner is not None:
            show(inner, inner_kind, depth + 1)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    usage = __doc__.strip().splitlines()[2].strip()
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print("usage: " + usage, file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"{path}: {e.strerror}", file=sys.stderr)
        return 1
    try:
        chunks, fault = parse(data), None
    except BadChunk as bad:
        chunks, fault = bad.chunks, bad
    if not chunks and (fault is None or fault.in_header):
        what = (f"chunk '{fault.name}' at offset 0: {fault.what}" if fault is not None
                else "the file is empty")
        print(f"{path}: not a chunk container: {what}", file=sys.stderr)
        return 1
    kind = kind_of(chunks)
    if kind:
        print(f"{path}: {kind}")
    show(chunks, kind, 0)
    lacking = missing(kind, chunks) if kind else []
    if fault is None and lacking:
        print(f"{path}: missing chunks of its kind ({kind}): " + ", ".join(lacking),
              file=sys.stderr)
        return 1
    if fault is not None:
        sys.stdout.flush()
        print(f"{path}: chunk '{fault.name}' at offset {fault.offset}: {fault.what}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
