// Reads all 1024 words of the ROM and compares each with a reference
// listing of the same format, named by +expected=FILE (by default
// Romfile.HEX.expected, the example's expected listing, for a run from
// examples/).  Shows the first ten words that differ, then one line, PASS
// or FAIL.  A failure ends in $fatal, for a non-zero exit status: vvp exits
// with 1, a Verilator model aborts.
module rom_tb;
    reg         clk = 1'b0;
    reg  [9:0]  addr = 10'd0;
    wire [19:0] data;

    rom dut (.clk(clk), .addr(addr), .data(data));

    initial forever #5 clk = ~clk;

    reg [8*1024-1:0] expected_file;
    reg [19:0]       expected;
    integer          fd, i, errors;

    initial begin
        if (!$value$plusargs("expected=%s", expected_file))
            expected_file = "Romfile.HEX.expected";
        fd = $fopen(expected_file, "r");
        if (fd == 0)
            $fatal(1, "FAIL: cannot open %0s", expected_file);

        errors = 0;
        for (i = 0; i < 1024; i = i + 1) begin
            if ($fscanf(fd, "%h", expected) != 1)
                $fatal(1, "FAIL: %0s ends before word %0d", expected_file, i);
            addr = i[9:0];
            @(posedge clk) #1;
            // !== also catches a word left unknown (x) by a short listing.
            if (data !== expected) begin
                if (errors < 10)
                    $display("address %0d: read %h, expected %h", i, data, expected);
                errors = errors + 1;
            end
        end
        $fclose(fd);

        if (errors != 0)
            $fatal(1, "FAIL: %0d of 1024 words differ from %0s", errors, expected_file);
        $display("PASS: all 1024 words match %0s", expected_file);
        $finish;
    end
endmodule
