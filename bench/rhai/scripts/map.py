def main():
    n = 160000
    keys = []
    for i in range(n):
        keys.append("key" + str(i))
    m = {}
    for k in keys:
        m[k] = 1
    hits = 0
    for k in keys:
        hits += m[k]
    for k in keys:
        del m[k]
    print(hits + len(m))


main()
