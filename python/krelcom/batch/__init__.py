"""Encoding a whole library of audio files, on one machine or on a Dask cluster.

    from krelcom.batch import encode_library
    records = encode_library("/archive/wav", "/archive/mp3", bitrate=192)

Each input krelenc reads (WAV, AIFF, AIFC, FLAC) found under the source
folder becomes an MP3 of the same relative path under the destination, with
.mp3 in place of its extension. Without a client a local pool of processes
(one per core) encodes; with a dask.distributed Client every file is a task
on its cluster. The bytes of an output equal krelenc's for the same settings.

Nothing is done twice and nothing is lost:
- an output is written under a temporary name beside its final one and
  linked into place once complete, so the final name never holds a
  half-written file, and of two runs of the same task (a worker thought dead
  that was not) only one lands;
- the journal (DESTINATION/.krelcom-journal.jsonl, one JSON line per file
  finished) records each input's size, mtime, SHA-256 and the settings: a run
  started again skips what is done and up to date and redoes what is not.

A file that fails fails alone: its record holds the message krelenc prints
for it. The records (one dict per input) are returned and, with report=PATH,
written as JSON lines as they come.
"""

import concurrent.futures as _cf
import errno
import fcntl
import hashlib
import json
import multiprocessing
import os
import sys
import tempfile
import time
import uuid
import warnings

__all__ = ["encode_library", "find_inputs", "JOURNAL_NAME", "INPUT_SUFFIXES", "TRANSFERS"]

# What krelenc reads without --raw, by name.
INPUT_SUFFIXES = (".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac")
JOURNAL_NAME = ".krelcom-journal.jsonl"
_LOCK_NAME = ".krelcom-journal.lock"
# A temporary output: short, so that a long final name still leaves room.
_TEMP_PREFIX = ".krelcom-"
_TEMP_SUFFIX = ".part"
# "shared": workers read the inputs and write the outputs by path (one file
# system seen alike by all). "client": the client reads each input, sends its
# bytes, and writes the MP3 bytes it gets back (workers need no access).
TRANSFERS = ("shared", "client")
_ON_EXISTS = ("skip", "replace", "fail")
# Runs of a file lost with its worker before it is reported failed.
_ATTEMPTS = 3



# ---- Inputs and outputs -----------------------------------------------------------------

def _is_input(name):
    return not name.startswith(".") and os.path.splitext(name)[1].lower() in INPUT_SUFFIXES


def find_inputs(folder):
    """The inputs under folder, as paths relative to it, sorted (hidden entries skipped)."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in files:
            if _is_input(name):
                found.append(os.path.relpath(os.path.join(root, name), folder))
    # Broken links are files to report, not to pass over.
    return sorted(found)


def _plan_items(sources, destination):
    """(source path, relative name, output path) for each input."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        folder = os.fsdecode(sources)
        if not os.path.isdir(folder):
            raise NotADirectoryError(errno.ENOTDIR, "not a folder", folder)
        pairs = [(os.path.join(folder, rel), rel) for rel in find_inputs(folder)]
    else:
        pairs = []
        for s in sources:
            s = os.fsdecode(s)
            pairs.append((s, os.path.basename(s)))
    items = []
    for source, rel in pairs:
        out_rel = os.path.splitext(rel)[0] + ".mp3"
        items.append((source, rel, os.path.join(destination, out_rel)))
    return items


def _temp_name(output):
    return os.path.join(os.path.dirname(output) or ".",
                        _TEMP_PREFIX + uuid.uuid4().hex[:16] + _TEMP_SUFFIX)


def _is_temp(name):
    return name.startswith(_TEMP_PREFIX) and name.endswith(_TEMP_SUFFIX)


def _hash_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _commit(temp, output, replace):
    """Puts the complete temp under the output's name; False when another run
    of the same file got there first (its output stays, temp goes)."""
    if replace:
        os.replace(temp, output)
        return True
    try:
        os.link(temp, output)
    except FileExistsError:
        os.unlink(temp)
        if os.path.isdir(output):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), output) from None
        return False
    except OSError as e:
        # A file system without hard links: a rename, checked first.
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK):
            raise
        if os.path.lexists(output):
            os.unlink(temp)
            return False
        os.rename(temp, output)
        return True
    os.unlink(temp)
    return True


def _prepare_output(output):
    parent = os.path.dirname(output)
    if parent:
        try:
            os.makedirs(parent, exist_ok=True)
        except FileExistsError:
            # A file where a folder of the path must be.
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), output) from None
        except OSError as e:
            raise OSError(e.errno, e.strerror, output) from None
    if os.path.isdir(output):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), output)


def _message(error, names):
    """The text krelenc prints for error (without its "krelenc: "), with the
    temporary names in it replaced by the user's."""
    if isinstance(error, OSError) and error.strerror:
        name = os.fsdecode(error.filename) if error.filename is not None else ""
        text = "%s: %s" % (name, error.strerror) if name else error.strerror
    else:
        text = str(error) or type(error).__name__
    for temp, shown in names:
        text = text.replace(temp, shown)
    return text


# ---- The work of one file (runs in a worker process) ------------------------------------

def _encode_one(temp_in, temp_out, settings, track_gain=None):
    import krelcom

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        facts = krelcom.encode_file(temp_in, temp_out, track_gain=track_gain, **settings)
    return facts, [str(w.message) for w in caught]


def _with_tag(temp, tag):
    """A new temporary file of tag and then temp's bytes; temp is removed."""
    tagged = _temp_name(temp)
    with open(temp, "rb") as f:
        stream = f.read()
    with open(tagged, "wb") as f:
        f.write(tag + stream)
    os.unlink(temp)
    return tagged


def _work_shared(source, output, settings, replace, tag=None, track_gain=None):
    """Reads source and writes output by path (tag, bytes or None, in front; track_gain,
    dB or None, in the information frame); a result dict."""
    start = time.monotonic()
    temp = None
    try:
        st = os.stat(source)
        digest = _hash_file(source)
        _prepare_output(output)
        temp = _temp_name(output)
        facts, notes = _encode_one(source, temp, settings, track_gain)
        if tag:
            temp = _with_tag(temp, tag)
        size = os.path.getsize(temp)
        landed = _commit(temp, output, replace)
        temp = None
        return dict(status="done", size=st.st_size, mtime_ns=st.st_mtime_ns, sha256=digest,
                    bytes=size, frames=facts.frames, warnings=notes, landed=landed,
                    seconds=time.monotonic() - start)
    except Exception as e:
        names = [(temp, output)] if temp else []
        return dict(status="failed", error=_message(e, names), seconds=time.monotonic() - start)
    finally:
        if temp is not None and os.path.lexists(temp):
            os.unlink(temp)


def _work_bytes(source, data, settings, tag=None, track_gain=None):
    """Encodes the bytes of the file named source; a result dict with the MP3's bytes."""
    start = time.monotonic()
    suffix = os.path.splitext(source)[1]
    try:
        with tempfile.TemporaryDirectory(prefix="krelcom-batch-") as d:
            temp_in = os.path.join(d, "input" + suffix)
            temp_out = os.path.join(d, "output.mp3")
            with open(temp_in, "wb") as f:
                f.write(data)
            try:
                facts, notes = _encode_one(temp_in, temp_out, settings, track_gain)
            except Exception as e:
                return dict(status="failed", error=_message(e, [(temp_in, source)]),
                            seconds=time.monotonic() - start)
            with open(temp_out, "rb") as f:
                mp3 = (tag or b"") + f.read()
        notes = [n.replace(temp_in, source) for n in notes]
        return dict(status="done", data=mp3, bytes=len(mp3), frames=facts.frames,
                    warnings=notes, seconds=time.monotonic() - start)
    except Exception as e:
        return dict(status="failed", error=_message(e, []), seconds=time.monotonic() - start)


def _measure_shared(source):
    from . import loudness

    try:
        return loudness.measure_file(source)
    except loudness.Unmeasurable as e:
        return dict(error=_message(e, []), silent=True)
    except (OSError, ValueError) as e:
        return dict(error=_message(e, []))


def _measure_bytes(source, data):
    from . import loudness

    suffix = os.path.splitext(source)[1]
    with tempfile.TemporaryDirectory(prefix="krelcom-batch-") as d:
        temp = os.path.join(d, "input" + suffix)
        with open(temp, "wb") as f:
            f.write(data)
        try:
            return loudness.measure_file(temp)
        except loudness.Unmeasurable as e:
            return dict(error=_message(e, [(temp, source)]), silent=True)
        except (OSError, ValueError) as e:
            return dict(error=_message(e, [(temp, source)]))


# ---- The journal -------------------------------------------------------------------------

class _Journal:
    """DESTINATION/.krelcom-journal.jsonl: the last line of a source is its state."""

    def __init__(self, destination):
        self.path = os.path.join(destination, JOURNAL_NAME)
        self.entries = {}
        self.settings = {}
        if os.path.exists(self.path):
            with open(self.path, "r", encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue  # a line cut short by a crash
                    if isinstance(entry, dict) and "source" in entry:
                        self._keep(entry)

    def _keep(self, entry):
        # Only what the verdicts read, the settings shared: a million files
        # stay within memory.
        settings = entry.get("settings")
        if isinstance(settings, dict):
            settings = self.settings.setdefault(json.dumps(settings, sort_keys=True), settings)
        self.entries[entry["source"]] = {k: entry.get(k) for k in (
            "status", "size", "mtime_ns", "sha256")}
        self.entries[entry["source"]]["settings"] = settings
        self.file = open(self.path, "a", encoding="utf-8")
        if self.file.tell() > 0:
            with open(self.path, "rb") as f:
                f.seek(-1, os.SEEK_END)
                cut = f.read(1) != b"\n"
            if cut:
                self.file.write("\n")  # after a line cut short, not onto it
        self.synced = time.monotonic()

    def record(self, entry):
        self._keep(entry)
        self.file.write(json.dumps(entry, sort_keys=True) + "\n")
        self.file.flush()
        if time.monotonic() - self.synced > 1.0:
            os.fsync(self.file.fileno())
            self.synced = time.monotonic()

    def close(self):
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()


def _lock(destination):
    f = open(os.path.join(destination, _LOCK_NAME), "a")
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        raise RuntimeError("%s: another run is writing to this destination" % destination)
    return f


def _sweep_temps(destination):
    """Removes temporary outputs left by workers that died (none is in use when called)."""
    for root, dirs, files in os.walk(destination):
        for name in files:
            if _is_temp(name):
                try:
                    os.unlink(os.path.join(root, name))
                except OSError:
                    pass


# ---- Pools -----------------------------------------------------------------------------

class _LocalPool:
    remote = False

    def __init__(self, workers):
        self.workers = workers or os.cpu_count() or 1
        self._start()

    def _start(self):
        self.pool = _cf.ProcessPoolExecutor(self.workers,
                                            mp_context=multiprocessing.get_context("spawn"))

    @property
    def width(self):
        return self.workers

    def submit(self, fn, *args):
        return self.pool.submit(fn, *args)

    def submit_data(self, fn, calls):
        return [self.pool.submit(fn, *args) for args in calls]

    def wait(self, futures):
        return _cf.wait(futures, return_when=_cf.FIRST_COMPLETED).done

    def lost(self, future):
        """True when the future's process died: the pool is started again."""
        e = future.exception()
        if isinstance(e, _cf.process.BrokenProcessPool):
            return True
        return False

    def restart(self):
        self.pool.shutdown(wait=False, cancel_futures=True)
        self._start()

    def close(self):
        self.pool.shutdown(wait=True, cancel_futures=True)


class _DaskPool:
    remote = True

    def __init__(self, client):
        import distributed

        self.client = client
        self.distributed = distributed

    @property
    def width(self):
        return max(1, sum(self.client.nthreads().values()))

    def submit(self, fn, *args):
        return self.client.submit(fn, *args, pure=False)

    def submit_data(self, fn, calls):
        """fn(source, data, ...) for each call, the data sent straight to the
        workers (not through the scheduler as part of the tasks), all at once."""
        stored = self.client.scatter([c[1] for c in calls], hash=False)
        futures = []
        for (source, _, *rest), data in zip(calls, stored):
            future = self.client.submit(fn, source, data, *rest, pure=False)
            future.stored = data
            futures.append(future)
        return futures

    def wait(self, futures):
        futures = list(futures)
        try:
            return self.distributed.wait(futures, return_when="FIRST_COMPLETED").done
        except _cf.CancelledError:
            # Tasks whose bytes were on a worker lost: they end cancelled.
            return {f for f in futures if f.status in ("finished", "error", "cancelled")}

    def lost(self, future):
        return False  # the scheduler reruns the tasks of a lost worker itself

    def restart(self):
        pass

    def close(self):
        pass


# ---- Progress ---------------------------------------------------------------------------

class _Progress:
    def __init__(self, total, stream):
        self.total, self.stream = total, stream
        self.done = self.failed = 0
        self.bytes = 0
        self.start = time.monotonic()
        self.shown = 0.0

    def add(self, record, input_bytes):
        if record["status"] == "failed":
            self.failed += 1
        else:
            self.done += 1
        self.bytes += input_bytes
        now = time.monotonic()
        if now - self.shown >= 0.2 or self.done + self.failed == self.total:
            self.shown = now
            self.show(now)

    def show(self, now):
        finished = self.done + self.failed
        elapsed = max(now - self.start, 1e-6)
        rate = self.bytes / elapsed / 1e6
        left = (self.total - finished) * elapsed / finished if finished else 0.0
        width = 30
        filled = width * finished // self.total if self.total else width
        self.stream.write("\r[%s%s] %d/%d done, %d failed, %.1f MB/s, %s left " % (
            "#" * filled, "." * (width - filled), self.done, self.total, self.failed, rate,
            _clock(left)))
        self.stream.flush()

    def end(self):
        self.stream.write("\n")
        self.stream.flush()


def _clock(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


# ---- The library -----------------------------------------------------------------------

def _settings_of(given):
    """Every setting of the module's (its defaults, with given over them),
    checked before any work: TypeError for an unknown one, ValueError for an
    illegal value."""
    import krelcom

    try:
        full, names = krelcom._settings(given)
    except TypeError as e:
        raise TypeError("encode_library: %s" % e) from None
    krelcom._parameters(full, names, with_input=False)
    return full


def encode_library(sources, destination, *, client=None, workers=None, transfer=None,
                   replay_gain=None, on_exists="skip", report=None, progress=False,
                   **settings):
    """Encodes every input of sources to an MP3 under destination; a list of records.

    sources      a folder (walked for WAV, AIFF, AIFC and FLAC files; outputs
                 mirror its tree) or a list of paths (outputs by base name).
    destination  the folder of the outputs and of the journal.
    client       a dask.distributed Client: each file is a task on its
                 cluster. None: a local pool of `workers` processes (default
                 one per core).
    transfer        "shared": workers read and write by path; "client": the
                 client moves the bytes. Default "shared" without a client
                 (one machine, one file system) and "client" with one (it
                 works on any cluster: workers need see no file).
    replay_gain  None, "track" or "album": the loudness of every file is
                 measured where it is (its samples as krelenc reads them, any
                 input), its ReplayGain TXXX texts go in an ID3v2.4 tag in
                 front and its track gain in the information frame; with
                 "album" the gain of each folder's files as one album too.
    on_exists    an output not recorded by the journal is already there:
                 "skip" it (status "exists"), "replace" it, or "fail" the file.
    report       a path: the records as JSON lines, written as they come.
    progress     True: a progress bar on stderr (a stream: there).
    settings     those of krelcom.encode_file (bitrate, quality, vbr, ...).

    A record: source, output, status ("done", "failed", "up to date",
    "exists"), error (krelenc's message for the file), seconds, bytes (of
    the MP3), gain ({"track": dB, "album": dB} or None), warnings.
    """
    settings = _settings_of(settings)
    if replay_gain not in (None, "track", "album"):
        raise ValueError("replay_gain=%r: allowed are None, 'track', 'album'" % (replay_gain,))
    # What an output was made with, for the journal.
    key = dict(settings, replay_gain=replay_gain)
    if transfer is None:
        transfer = "shared" if client is None else "client"
    if transfer not in TRANSFERS:
        raise ValueError("transfer=%r: allowed are %s" % (transfer, ", ".join(map(repr, TRANSFERS))))
    if on_exists not in _ON_EXISTS:
        raise ValueError("on_exists=%r: allowed are %s"
                         % (on_exists, ", ".join(map(repr, _ON_EXISTS))))
    destination = os.fsdecode(destination)
    os.makedirs(destination, exist_ok=True)
    items = _plan_items(sources, destination)

    lock = _lock(destination)
    journal = _Journal(destination)
    report_file = open(report, "w", encoding="utf-8") if report is not None else None
    stream = progress if hasattr(progress, "write") else sys.stderr
    bar = _Progress(len(items), stream) if progress else None
    pool = None
    records = []
    try:
        _sweep_temps(destination)

        def emit(record, input_bytes=0):
            records.append(record)
            if report_file is not None:
                report_file.write(json.dumps(record, sort_keys=True) + "\n")
                report_file.flush()
            if bar is not None:
                bar.add(record, input_bytes)

        todo = []
        current = []
        outputs = {}
        for source, rel, output in items:
            base = dict(source=source, output=output, error="", seconds=0.0, bytes=0,
                        gain=None, warnings=[])
            first = outputs.setdefault(output, source)
            if first != source:
                emit(dict(base, status="failed",
                          error="%s: also the output of %s" % (output, first)))
                continue
            verdict = _verdict(journal.entries.get(rel), source, output, key, on_exists)
            if verdict == "encode":
                todo.append((source, rel, output, False))
            elif verdict == "replace":
                todo.append((source, rel, output, True))
            elif verdict == "fail":
                emit(dict(base, status="failed",
                          error="%s: %s" % (output, os.strerror(errno.EEXIST))))
            elif verdict == "up to date" and replay_gain == "album":
                current.append((source, rel, output, True))
            else:
                emit(dict(base, status=verdict, bytes=_size(output)))
        if replay_gain == "album":
            # An album's gain is over all of its files: one redone, all redone.
            redone = {os.path.dirname(item[1]) for item in todo}
            for item in current:
                if os.path.dirname(item[1]) in redone:
                    todo.append(item)
                else:
                    emit(dict(source=item[0], output=item[2], status="up to date", error="",
                              seconds=0.0, bytes=_size(item[2]), gain=None, warnings=[]))

        if todo:
            pool = _DaskPool(client) if client is not None else _LocalPool(workers)
            tags = _gains(pool, todo, transfer, replay_gain) if replay_gain else {}
            _run(pool, todo, transfer, settings, key, tags, journal, emit)
    finally:
        if pool is not None:
            pool.close()
        try:
            _sweep_temps(destination)
        finally:
            journal.close()
            if report_file is not None:
                report_file.close()
            if bar is not None:
                bar.end()
            lock.close()
    return records


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _verdict(entry, source, output, settings, on_exists):
    """What to do with one input: "encode", "replace", "up to date", "exists", "fail"."""
    if entry is not None and entry.get("status") == "done" and os.path.isfile(output):
        try:
            st = os.stat(source)
        except OSError:
            return "replace"  # the encode reports the input's fault
        if entry.get("settings") == settings and entry.get("size") == st.st_size:
            if entry.get("mtime_ns") == st.st_mtime_ns:
                return "up to date"
            try:
                if _hash_file(source) == entry.get("sha256"):
                    return "up to date"  # touched, not changed
            except OSError:
                pass
        return "replace"  # written by a run of ours, now out of date
    if os.path.lexists(output) and not os.path.isdir(output):
        return {"skip": "exists", "replace": "replace", "fail": "fail"}[on_exists]
    return "encode"


def _gains(pool, todo, transfer, mode):
    """The map (each file's blocks, where it is) and the reduce (each album's
    gain): {rel: (tag, gain, warning, track gain)}."""
    from . import loudness

    measured = {}
    attempts = {}
    window = max(8, 2 * pool.width)
    queue = list(reversed(todo))
    running = {}
    while queue or running:
        while queue and len(running) < window:
            source, rel, output, _ = queue.pop()
            if transfer == "shared":
                path = os.path.abspath(source) if pool.remote else source
                future = pool.submit(_measure_shared, path)
                future.paths = [(path, source)]
                running[future] = rel
                continue
            try:
                with open(source, "rb") as f:
                    data = f.read()
            except OSError as e:
                measured[rel] = dict(error=_message(e, []))
                continue
            running[pool.submit_data(_measure_bytes, [(source, data)])[0]] = rel
        if running:
            for future in pool.wait(running):
                if pool.lost(future):
                    # The pool is gone with its process: measure those in flight again.
                    queue += [item for item in todo if item[1] in running.values()]
                    running.clear()
                    pool.restart()
                    break
                rel = running.pop(future)
                try:
                    measured[rel] = future.result()
                except Exception as e:
                    # The cluster's fault, not the file's: measured again.
                    attempts[rel] = attempts.get(rel, 1) + 1
                    if attempts[rel] <= _ATTEMPTS:
                        queue += [item for item in todo if item[1] == rel]
                        continue
                    measured[rel] = dict(error=_message(e, []))
                for given, shown in getattr(future, "paths", ()):
                    if "error" in measured[rel]:
                        measured[rel]["error"] = measured[rel]["error"].replace(given, shown)
    albums = {}
    for rel, m in measured.items():
        if "blocks" in m:
            albums.setdefault(os.path.dirname(rel), []).append(m)
    album_gain = {}
    if mode == "album":
        for album, members in albums.items():
            album_gain[album] = (loudness.gain([m["blocks"] for m in members]),
                                 max(m["peak"] for m in members))
    tags = {}
    for rel, m in measured.items():
        if "blocks" not in m:
            what = "album gain" if mode == "album" else "ReplayGain tags"
            # krelenc's tag of a file without gains: its place held, then empty.
            tag = loudness.gain_tag(None, None, held=True) if m.get("silent") else None
            tags[rel] = (tag, None, "%s: it carries no %s" % (m["error"], what), None)
            continue
        track = loudness.gain([m["blocks"]])
        album, peak = album_gain.get(os.path.dirname(rel), (None, None))
        gain = dict(track=round(track, 4), album=None if album is None else round(album, 4))
        tags[rel] = (loudness.gain_tag(track, m["peak"], album, peak, held=album is None), gain,
                     None, track)
    return tags


def _tagging(tags, rel):
    """(tag, track gain) of the file rel: the tag in front, the gain in its
    information frame, as krelenc --replay-gain writes them."""
    entry = tags.get(rel)
    return (entry[0], entry[3]) if entry else (None, None)


def _run(pool, todo, transfer, settings, key, tags, journal, emit):
    """Keeps the pool busy with a bounded number of files in flight."""
    window = max(8, 2 * pool.width)
    queue = list(reversed(todo))
    running = {}  # future -> (item, attempt, facts of the input read by the client)
    retry = []
    while queue or running or retry:
        sending = []  # the client's files read, sent together
        # The client sends files in batches of half the window at least: one
        # round trip each, not one per file.
        low = window if transfer == "shared" else window // 2 + 1
        while (queue or retry) and len(running) < low and len(running) + len(sending) < window:
            item, attempt = retry.pop() if retry else (queue.pop(), 1)
            source, rel, output, replace = item
            if transfer == "shared":
                # Workers elsewhere resolve paths in their own working folders.
                paths = [(os.path.abspath(p), p) if pool.remote else (p, p)
                         for p in (source, output)]
                future = pool.submit(_work_shared, paths[0][0], paths[1][0], settings, replace,
                                     *_tagging(tags, rel))
                future.paths = paths
                running[future] = (item, attempt, None)
                continue
            start = time.monotonic()
            try:
                st = os.stat(source)
                with open(source, "rb") as f:
                    data = f.read()
            except OSError as e:
                _finish(item, dict(status="failed", error=_message(e, []),
                                   seconds=time.monotonic() - start), None, key, tags, journal,
                        emit)
                continue
            known = dict(size=st.st_size, mtime_ns=st.st_mtime_ns,
                         sha256=hashlib.sha256(data).hexdigest())
            sending.append((item, attempt, known, (source, data, settings) +
                            _tagging(tags, rel)))
        if sending:
            futures = pool.submit_data(_work_bytes, [s[3] for s in sending])
            for (item, attempt, known, _), future in zip(sending, futures):
                running[future] = (item, attempt, known)
            del sending
        if not running:
            continue
        for future in pool.wait(running):
            item, attempt, known = running.pop(future)
            if pool.lost(future):
                # A process died and took the pool with it: every file in
                # flight runs again, each up to _ATTEMPTS times.
                lost = [(item, attempt)] + [running.pop(f)[:2] for f in list(running)]
                pool.restart()
                for lost_item, lost_attempt in lost:
                    if lost_attempt < _ATTEMPTS:
                        retry.append((lost_item, lost_attempt + 1))
                    else:
                        _finish(lost_item, dict(status="failed", seconds=0.0,
                                                error="%s: the worker encoding it died %d times"
                                                % (lost_item[0], lost_attempt)),
                                None, key, tags, journal, emit)
                break
            try:
                result = future.result()
            except Exception as e:
                # The work of a file answers every fault of the file itself:
                # this is the cluster's (a worker lost with the bytes sent to
                # it, a task killed too often). The file runs again.
                if attempt < _ATTEMPTS:
                    retry.append((item, attempt + 1))
                    continue
                result = dict(status="failed", seconds=0.0,
                              error="%s: %s" % (item[0], _message(e, [])))
            if result.get("error"):
                for given, shown in getattr(future, "paths", ()):
                    result["error"] = result["error"].replace(given, shown)
            _finish(item, result, known, key, tags, journal, emit)


def _finish(item, result, known, settings, tags, journal, emit):
    source, rel, output, replace = item
    start = time.monotonic()
    if result["status"] == "done" and "data" in result:
        # The client writes the bytes it received, by the same rules as a worker.
        temp = None
        try:
            _prepare_output(output)
            temp = _temp_name(output)
            with open(temp, "wb") as f:
                f.write(result.pop("data"))
                f.flush()
                os.fsync(f.fileno())
            _commit(temp, output, replace)
            temp = None
            result.update(known)
        except OSError as e:
            result = dict(status="failed", seconds=result["seconds"],
                          error=_message(e, [(temp, output)] if temp else []))
        finally:
            if temp is not None and os.path.lexists(temp):
                os.unlink(temp)
    seconds = result.get("seconds", 0.0) + time.monotonic() - start
    record = dict(source=source, output=output, status=result["status"],
                  error=result.get("error", ""), seconds=round(seconds, 4),
                  bytes=result.get("bytes", 0), gain=None, warnings=result.get("warnings", []))
    _, gain, warning, _ = tags.get(rel, (None, None, None, None))
    if result["status"] == "done":
        record["gain"] = gain
        if warning:
            record["warnings"] = record["warnings"] + [warning]
    entry = dict(source=rel, output=os.path.basename(output), status=result["status"],
                 settings=settings, error=record["error"])
    if result["status"] == "done":
        entry.update(size=result["size"], mtime_ns=result["mtime_ns"], sha256=result["sha256"],
                     bytes=record["bytes"])
    journal.record(entry)
    emit(record, result.get("size", 0))
