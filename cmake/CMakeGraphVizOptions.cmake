# What `make architecture` draws: the layers, the programs built on them and
# the libraries they use; tests, benchmarks and fuzz targets left out.
set(GRAPHVIZ_GRAPH_NAME "vintaro_launcher")
set(GRAPHVIZ_IGNORE_TARGETS "^test_" "^bench_" "^fuzz_" "^vintaro_test_support$" "^GTest::" "^gtest" "^gmock"
    "^benchmark::" "^vintaro-demo-game$")
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
