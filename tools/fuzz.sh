#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#
#   tools/fuzz.sh ci [SECONDS]          replay the kept findings, then fuzz each
#                                       target SECONDS (default 6) from its seeds
#   tools/fuzz.sh campaign SECONDS [TARGET ...]
#                                       fuzz each target SECONDS, keeping its corpus
#                                       in $FUZZ_WORK/corpus/TARGET; JOBS targets
#                                       run at once (default 1), each with WORKERS
#                                       processes (default 1; WORKERS_fuzz_gif=2
#                                       for one target) at nice NICE (10);
#                                       a run over 10 s is a finding, one over 1 s
#                                       is kept as slow-unit-* and replayed at the
#                                       end (a finding if still over 1 s then);
#                                       findings go to
#                                       $FUZZ_WORK/findings/TARGET; appends to
#                                       $FUZZ_WORK/runs.tsv and writes summary.md
#   tools/fuzz.sh coverage [FILE ...]   line coverage of the sources from the kept
#                                       corpora (default: the decoders and readers)
#   tools/fuzz.sh replay TARGET FILE ...
#
# FUZZ_WORK defaults to fuzz-work/ in the project (not tracked by git), FUZZ_BUILD
# (the clang build) to build-fuzz/. The
# shared corpus (../shared/corpus or $VIMBREL_CORPUS) seeds the movie and
# picture targets.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=${FUZZ_WORK:-$ROOT/fuzz-work}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
CORPUS=${VIMBREL_CORPUS:-$ROOT/../shared/corpus}
JOBS=${JOBS:-1}
# Leaks count as findings here, whatever the calling test run chose.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}

# Target, its dictionary, its longest input, and where its seeds come from
# (corpus folders, truncated to the longest input and led by a layout byte
# where the target takes one).
targets() {
    local t
    for t in "$BUILD"/fuzz/fuzz_*; do
        [ -x "$t" ] && basename "$t"
    done
}
dict_of() {
    case $1 in
        fuzz_flc|fuzz_fli) echo "$ROOT/fuzz/dict/movie.dict" ;;
        fuzz_script) echo "$ROOT/fuzz/dict/script.dict" ;;
        fuzz_params) echo "$ROOT/fuzz/dict/params.dict" ;;
        fuzz_*) [ -f "$ROOT/fuzz/dict/${1#fuzz_}.dict" ] && echo "$ROOT/fuzz/dict/${1#fuzz_}.dict" || true ;;
    esac
}
max_len_of() {
    case $1 in
        fuzz_script|fuzz_params) echo 4096 ;;
        # A frame over 64 KB makes the page window slide within it.
        fuzz_flc|fuzz_rux) echo 140000 ;;
        *) echo 65536 ;;
    esac
}

build() {
    local dir=$1; shift
    command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (tools/setup.sh installs it)" >&2; exit 1; }
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMBREL_FUZZ=ON \
        -DVIMBREL_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" -j"$BUILD_JOBS" >/dev/null
}

# Seeds of one target into $2.
make_seeds() {
    local t=$1 out=$2 i=0 f
    mkdir -p "$out"
    local src=()
    case $t in
        fuzz_flc) src=("$CORPUS"/flc/* "$CORPUS"/malformed/fli_oob/* "$CORPUS"/malformed/*.fli) ;;
        fuzz_fli) src=("$CORPUS"/fli/* "$CORPUS"/malformed/fli_oob/*) ;;
        fuzz_rux) src=("$CORPUS"/rux/*) ;;
        fuzz_tga) src=("$CORPUS"/tga/* "$CORPUS"/malformed/*.tga) ;;
        fuzz_gif) src=("$CORPUS"/gif/* "$CORPUS"/malformed/*.gif) ;;
        fuzz_pcx) src=("$CORPUS"/pcx/* "$CORPUS"/malformed/*.pcx) ;;
    esac
    local k
    for f in "${src[@]}"; do
        [ -f "$f" ] || continue
        # The first byte (fuzz/fuzz_file.cpp): each seed in another memory
        # layout, with another set of keys, every other one at 640 x 480.
        k=$(printf %02x $(( (i % 6) | ((i / 6) % 4) << 5 | (i % 2) * 128 )))
        { printf "\\x$k"; head -c "$(max_len_of "$t")" "$f"; } > "$out/$(basename "$f")-$k"
        i=$((i + 1))
    done
    case $t in fuzz_flc|fuzz_fli|fuzz_rux)
        mkdir -p "$out/gen" && "$BUILD/fuzz/make_fuzz_seeds" "$out/gen" \
            && { mv "$out"/gen/*."${t#fuzz_}" "$out"/ 2>/dev/null || true; } && rm -rf "$out/gen" ;;
    esac
    [ -d "$ROOT/fuzz/seeds/${t#fuzz_}" ] && cp "$ROOT/fuzz/seeds/${t#fuzz_}"/* "$out"/ 2>/dev/null || true
    [ -n "$(ls -A "$out")" ] || printf '\x00' > "$out/empty"
}

fuzz_args() {
    local t=$1 d
    d=$(dict_of "$t")
    echo "-max_len=$(max_len_of "$t") -rss_limit_mb=2048 -print_final_stats=1 ${d:+-dict=$d}"
}

replay_kept() {
    local t n=0 f
    for t in $(targets); do
        [ -d "$ROOT/fuzz/regressions/$t" ] || continue
        for f in "$ROOT/fuzz/regressions/$t"/*; do
            [ -f "$f" ] || continue
            "$BUILD/fuzz/$t" -timeout=10 "$f" >"$WORK/replay.log" 2>&1 \
                || { cat "$WORK/replay.log"; echo "fuzz: $t fails on $f" >&2; exit 1; }
            n=$((n + 1))
        done
    done
    echo "fuzz: $n kept findings replayed"
}

cmd=${1:-ci}; shift || true
case $cmd in
ci)
    secs=${1:-6}
    build "$BUILD"
    replay_kept
    for t in $(targets); do
        tmp=$(mktemp -d)
        make_seeds "$t" "$tmp/seeds"
        mkdir "$tmp/corpus"
        # shellcheck disable=SC2046
        if ! "$BUILD/fuzz/$t" -max_total_time="$secs" -timeout=10 $(fuzz_args "$t") \
            -artifact_prefix="$WORK/$t-" "$tmp/corpus" "$tmp/seeds" >"$tmp/log" 2>&1; then
            tail -60 "$tmp/log"
            echo "fuzz: $t found a fault; the input is in $WORK/$t-*" >&2
            rm -rf "$tmp"
            exit 1
        fi
        echo "fuzz: $t $(grep -E '^stat::number_of_executed_units' "$tmp/log" | awk '{print $2}') runs, no finding"
        rm -rf "$tmp"
    done
    ;;
campaign)
    secs=${1:?seconds}; shift
    build "$BUILD"
    list=("$@")
    [ ${#list[@]} -gt 0 ] || mapfile -t list < <(targets)
    # The binaries are copied, so a rebuild during a campaign does not swap
    # them under running workers.
    bin="$WORK/bin"; rm -rf "$bin"; mkdir -p "$bin"
    cp "$BUILD"/fuzz/fuzz_* "$bin"/
    [ -f "$WORK/runs.tsv" ] || printf 'date\ttarget\tseconds\texecutions\tcoverage\tfeatures\tcorpus_files\tcrashes\ttimeouts\tooms\n' > "$WORK/runs.tsv"
    # One worker: libFuzzer runs until the time is up or a finding stops it;
    # then the finding is kept and the worker goes on from the shared corpus.
    # Workers of one target share its corpus folder (libFuzzer reloads it).
    # Prints "executions crashes timeouts ooms".
    worker() {
        local t=$1 until=$2 log=$3 n=0 c=0 to=0 o=0 ex=0 x left out
        while left=$((until - SECONDS)); [ "$left" -gt 2 ]; do
            out="$log.$n"
            # shellcheck disable=SC2046
            nice -n "${NICE:-10}" "$bin/$t" -max_total_time="$left" -timeout=10 -report_slow_units=1 \
                $(fuzz_args "$t") -artifact_prefix="$WORK/findings/$t/" "$WORK/corpus/$t" >"$out" 2>&1 || true
            x=$(grep -E '^stat::number_of_executed_units' "$out" | awk '{print $2}')
            [ -n "$x" ] || x=$(grep -oE '^#[0-9]+' "$out" | tail -1 | tr -d '#')
            n=$((n + 1)); ex=$((ex + ${x:-0}))
            grep -q 'ERROR: libFuzzer: timeout' "$out" && to=$((to + 1))
            grep -q -E 'out-of-memory|malloc limit' "$out" && o=$((o + 1))
            grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer: deadly)|runtime error:' "$out" && c=$((c + 1))
        done
        echo "$ex $c $to $o"
    }
    run_one() {
        local t=$1 t0=$SECONDS w stamp
        stamp=$(date +%Y%m%d-%H%M%S)
        mkdir -p "$WORK/corpus/$t" "$WORK/findings/$t" "$WORK/logs"
        # Seeds added since the corpus was started join it.
        rm -rf "$WORK/seeds/$t"; make_seeds "$t" "$WORK/seeds/$t"
        cp -n "$WORK/seeds/$t"/* "$WORK/corpus/$t"/
        local nw=WORKERS_$t
        for ((w = 0; w < ${!nw:-$WORKERS}; w++)); do
            worker "$t" $((SECONDS + secs)) "$WORK/logs/$t-$stamp-w$w" > "$WORK/logs/$t-$stamp-w$w.sum" &
        done
        wait
        local execs=0 cr=0 to=0 o=0 a b c d last cov ft corp
        for w in "$WORK/logs/$t-$stamp"-w*.sum; do
            read -r a b c d < "$w"
            execs=$((execs + a)); cr=$((cr + b)); to=$((to + c)); o=$((o + d))
        done
        # The last progress line of any worker: "#N ... cov: C ft: F corp: K ...".
        last=$(cat "$WORK/logs/$t-$stamp"-w*.[0-9]* | grep -E '^#[0-9]+.*cov: ' | tail -1)
        cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
        ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last")
        corp=$(ls "$WORK/corpus/$t" | wc -l)
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$((SECONDS - t0))" "$execs" \
            "${cov:-0}" "${ft:-0}" "$corp" "$cr" "$to" "$o" >> "$WORK/runs.tsv"
    }
    WORKERS=${WORKERS:-1}
    running=0
    for t in "${list[@]}"; do
        run_one "$t" &
        running=$((running + 1))
        if [ "$running" -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
    done
    wait
    # Summary: executions summed over every campaign run, the rest from the last.
    awk -F'\t' 'NR > 1 { ex[$2] += $4; sec[$2] += $3; cov[$2] = $5; ft[$2] = $6; corp[$2] = $7;
                          cr[$2] += $8; to[$2] += $9; oom[$2] += $10 }
        END { print "| target | seconds | executions | edges covered | features | corpus files | crashes | timeouts | ooms |";
              print "|---|---|---|---|---|---|---|---|---|";
              for (t in ex) printf "| %s | %d | %d | %s | %s | %s | %d | %d | %d |\n", t, sec[t], ex[t], cov[t], ft[t], corp[t], cr[t], to[t], oom[t] }' \
        "$WORK/runs.tsv" > "$WORK/summary.md"
    # A run the busy machine slowed down is not a hang: slow units are timed
    # again alone, and only one still over a second stays a finding.
    for f in "$WORK"/findings/*/slow-unit-*; do
        [ -f "$f" ] || continue
        t=$(basename "$(dirname "$f")")
        ms=$("$bin/$t" -runs=3 "$f" 2>&1 | sed -nE 's/^Executed .* in ([0-9]+) ms$/\1/p' | tail -1)
        if [ -n "$ms" ] && [ "$ms" -le 3000 ]; then
            mkdir -p "$WORK/slow-but-fine/$t" && mv "$f" "$WORK/slow-but-fine/$t/"
            echo "fuzz: $t $(basename "$f") takes $((ms / 3)) ms alone: not a hang"
        fi
    done
    cat "$WORK/summary.md"
    ls "$WORK"/findings/*/ 2>/dev/null | grep -v '^$' || true
    ;;
coverage)
    build "$ROOT/build-fuzz-cov" -DVIMBREL_FUZZ_COVERAGE=ON
    rm -rf "$WORK/profiles"; mkdir -p "$WORK/profiles"
    objs=()
    for t in $(targets); do
        [ -d "$WORK/corpus/$t" ] || continue
        LLVM_PROFILE_FILE="$WORK/profiles/$t-%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
            "$ROOT/build-fuzz-cov/fuzz/$t" -runs=0 -timeout=10 $(fuzz_args "$t") "$WORK/corpus/$t" >/dev/null 2>&1 || true
        objs+=(-object "$ROOT/build-fuzz-cov/fuzz/$t")
    done
    llvm-profdata-14 merge -sparse "$WORK"/profiles/*.profraw -o "$WORK/fuzz.profdata"
    files=("$@")
    [ ${#files[@]} -gt 0 ] || files=(src/anim/decode.cpp src/anim/frameload.cpp src/anim/ruxload.cpp src/anim/ruxdecode.cpp
        src/anim/planar.cpp src/anim/movie_play.cpp src/anim/showflc.cpp src/anim/showfli.cpp
        src/driver/params.cpp src/driver/script.cpp $(ls src/image/*.cpp src/anim/showrux.cpp 2>/dev/null || true))
    llvm-cov-14 report "${objs[@]:1}" -instr-profile="$WORK/fuzz.profdata" "${files[@]}" | tee "$WORK/coverage.txt"
    llvm-cov-14 show "${objs[@]:1}" -instr-profile="$WORK/fuzz.profdata" -show-line-counts-or-regions=false \
        "${files[@]}" > "$WORK/coverage-lines.txt"
    echo "fuzz: line counts in $WORK/coverage-lines.txt"
    ;;
replay)
    t=${1:?target}; shift
    build "$BUILD"
    "$BUILD/fuzz/$t" -timeout=10 "$@"
    ;;
*)
    sed -n '2,18p' "$0"; exit 2 ;;
esac
